// The one receiver of the raw datagrams that reach the engine's UDT port (in
// the engine: the tracker client).
#pragma once

#include <cstdint>
#include <span>

#include "engine/base/socketaddress.h"

namespace vod {

class CRawDatagramReceiver {
public:
  virtual ~CRawDatagramReceiver() = default;

  // One raw datagram: `message` is what follows the 16-byte raw header (in
  // practice one serialized message packet, unchecked: parse it before use),
  // `from` the UDP sender. Runs on the raw channel's poll thread while the
  // channel holds its receiver lock: queue the bytes and return; never call
  // CRawDatagramCC::SetReceiver from here. The span is valid only during the
  // call.
  virtual void OnRawDatagram(std::span<const uint8_t> message, const SocketAddress& from) = 0;
};

} // namespace vod
