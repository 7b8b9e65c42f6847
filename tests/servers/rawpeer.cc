#include "tests/servers/rawpeer.h"

#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/wire/packetpool.h"
#include "engine/wire/rawdatagram.h"

namespace vod::test {

RawPeer::RawPeer(bool raw) : raw_(raw) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  SocketAddress(0x7F000001, 0).ToSockAddr(&sin);
  bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

RawPeer::~RawPeer() {
  close(fd_);
}

SocketAddress RawPeer::address() const {
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  SocketAddress a;
  a.FromSockAddr(sin);
  return a;
}

void RawPeer::Send(const CMsgPacket& packet, const SocketAddress& to) {
  // Room for the header is made first and filled before the packet is serialized into the same
  // vector; with raw_ false the vector starts empty.
  std::vector<uint8_t> bytes(raw_ ? kRawHeaderBytes : 0);
  if (raw_)
    WriteRawHeader(bytes.data(), 4242);
  packet.Serialize(&bytes);
  SendBytes(bytes, to);
}

void RawPeer::SendBytes(std::span<const uint8_t> bytes, const SocketAddress& to) {
  sockaddr_in sin{};
  to.ToSockAddr(&sin);
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

PacketPtr RawPeer::Receive(std::chrono::milliseconds timeout, SocketAddress* from) {
  // The deadline is fixed once and the time left is recomputed on each pass, so dropped datagrams
  // (empty, without a raw header, or unparsable) use up the timeout rather than restarting it.
  const auto end = std::chrono::steady_clock::now() + timeout;
  // 65536 bytes holds any UDP datagram whole.
  std::vector<uint8_t> buffer(65536);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // One look even with no time left: what already arrived counts.
    pollfd pfd{fd_, POLLIN, 0};
    // A 0 ms poll still reports data already queued; a timeout or error only ends the call once
    // the deadline has passed, otherwise it polls again.
    if (poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) {
      if (left.count() <= 0)
        return nullptr;
      continue;
    }
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    const ssize_t n =
        recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sin), &len);
    if (n <= 0)
      continue;
    std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(n));
    if (raw_) {
      if (!IsRawDatagram(bytes))
        continue;
      bytes = RawPayload(bytes);
    }
    // *from is written only for datagrams that passed the header check.
    if (from != nullptr)
      from->FromSockAddr(sin);
    if (PacketPtr p = ParsePacket(bytes))
      return p;
  }
}

PacketPtr RawPeer::ReceiveType(uint16_t protocol, uint8_t type, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return nullptr;
    // Each Receive gets only the remaining time, so the whole search stays within one timeout, and
    // a null result means that time is spent.
    PacketPtr p = Receive(left);
    if (p == nullptr)
      return nullptr;
    if (p->protocol() == protocol && p->type() == type)
      return p;
  }
}

} // namespace vod::test
