// A stand-in for another engine in server tests: plain UDT sockets sharing
// one loopback port (so that the server sees every connection from the same
// address), blocking sends and time-limited receives.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/wire/msgpacket.h"

namespace vod::test {

class FakeUdtPeer {
public:
  // Binds its first socket to 0.0.0.0:`port` (0: a free one). UDT must be
  // started by the caller.
  explicit FakeUdtPeer(uint16_t port = 0);
  // Closes every socket it made.
  ~FakeUdtPeer();
  FakeUdtPeer(const FakeUdtPeer&) = delete;
  FakeUdtPeer& operator=(const FakeUdtPeer&) = delete;

  uint16_t port() const { return port_; }
  // A new connection from this peer's port to 127.0.0.1:`port`; -1 when the
  // connect fails.
  int Connect(uint16_t port);
  // Makes the first socket a (non-blocking) listener.
  bool Listen();
  // The next accepted connection within a few seconds, or -1.
  int Accept();

  static bool Send(int socket, const std::vector<uint8_t>& bytes);
  static bool SendPacket(int socket, const CMsgPacket& packet);
  // Exactly `n` bytes, or nothing when they do not come within a few seconds.
  static std::optional<std::vector<uint8_t>> Receive(int socket, size_t n);
  // The next whole packet, or null.
  static PacketPtr ReceivePacket(int socket);
  // True once the connection is no longer usable.
  static bool IsBroken(int socket);
  void Close(int socket);

private:
  int NewBoundSocket();

  uint16_t port_ = 0;
  int first_ = -1;
  std::vector<int> sockets_;
};

} // namespace vod::test
