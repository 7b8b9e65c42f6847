// A stand-in for an engine's raw datagram channel in tests: one UDP socket on
// 127.0.0.1 that sends message packets behind the raw header and receives
// what comes back (raw datagrams only, header checked and stripped).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"

namespace vod::test {

class RawPeer {
public:
  // `raw` = false: plain datagrams without the raw header (schedule server).
  explicit RawPeer(bool raw = true);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // 127.0.0.1 and the socket's port.
  SocketAddress address() const;
  void Send(const CMsgPacket& packet, const SocketAddress& to);
  void SendBytes(std::span<const uint8_t> bytes, const SocketAddress& to);
  // The next packet received within `timeout`, or null; *from gets the
  // sender.
  PacketPtr Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    SocketAddress* from = nullptr);
  // The next packet of (protocol, type), skipping others; null on time-out.
  PacketPtr ReceiveType(uint16_t protocol, uint8_t type,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
  int fd_ = -1;
  bool raw_;
};

} // namespace vod::test
