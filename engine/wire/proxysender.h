// How the UDT server reaches a partner's proxy (the tracker that partner is
// attached to) with NAT_NOTIFY and NAT_CONNECT_REQUEST. Implemented by the
// tracker client (its SendTo), which applies its own send conditions.
#pragma once

#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"

namespace vod {

class CProxySender {
public:
  virtual ~CProxySender() = default;

  // Sends `packet` to `proxy` as one raw datagram. Does not take the packet.
  // True when it was handed to the network. Runs on the caller's thread (the
  // engine thread).
  virtual bool SendTo(const CMsgPacket& packet, const SocketAddress& proxy) = 0;
};

} // namespace vod
