/*
 * Implements FakeUdtPeer on the UDT library: every socket is bound to the same local port, the
 * first one learning it when the constructor was given 0 and the rest reusing port_, so each
 * connection reaches the server from one address. Every socket made is kept in sockets_ until
 * Close removes it, and the destructor closes whatever is left. Listen turns the first socket into
 * a non-blocking listener, which Accept polls for up to 20 s. ReceivePacket reads the fixed
 * header, takes the payload length from it and then reads exactly that many bytes before parsing.
 */
#include "tests/engine/udtsrv/fakeudtpeer.h"

#include <algorithm>
#include <netinet/in.h>
#include <udt/udt.h>

#include "engine/base/byteorder.h"
#include "engine/base/socketaddress.h"
#include "engine/wire/packetpool.h"
#include "tests/support/waituntil.h"

namespace vod::test {

FakeUdtPeer::FakeUdtPeer(uint16_t port) : port_(port) {
  first_ = NewBoundSocket();
  sockaddr_in a{};
  int len = sizeof(a);
  // When port_ was 0 the library picked a free port; reading it back into port_ makes later
  // sockets from NewBoundSocket bind the same one.
  UDT::getsockname(first_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

FakeUdtPeer::~FakeUdtPeer() {
  for (int s : sockets_)
    UDT::close(s);
}

int FakeUdtPeer::NewBoundSocket() {
  const int s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  // A 5 s receive timeout bounds every blocking Receive on sockets this peer opens.
  const int timeout_ms = 5000;
  UDT::setsockopt(s, 0, UDT_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
  sockaddr_in a{};
  SocketAddress(0, port_).ToSockAddr(&a);
  // The address 0 with port_ means all interfaces on the shared port; a socket that fails to bind
  // is closed here and never tracked.
  if (UDT::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == UDT::ERROR) {
    UDT::close(s);
    return -1;
  }
  sockets_.push_back(s);
  return s;
}

int FakeUdtPeer::Connect(uint16_t port) {
  const int s = NewBoundSocket();
  sockaddr_in a{};
  SocketAddress("127.0.0.1", port).ToSockAddr(&a);
  // A socket whose connect fails stays in sockets_, so the destructor still closes it.
  if (s == -1 || UDT::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == UDT::ERROR)
    return -1;
  return s;
}

bool FakeUdtPeer::Listen() {
  const bool no = false;
  // With receives non-blocking, accept returns INVALID_SOCK at once when nothing is waiting, which
  // is why Accept retries it inside WaitUntil.
  UDT::setsockopt(first_, 0, UDT_RCVSYN, &no, sizeof(no));
  return UDT::listen(first_, 10) != UDT::ERROR;
}

int FakeUdtPeer::Accept() {
  int accepted = -1;
  WaitUntil(
      [&] {
        sockaddr_in a{};
        int len = sizeof(a);
        accepted = UDT::accept(first_, reinterpret_cast<sockaddr*>(&a), &len);
        return accepted != UDT::INVALID_SOCK;
      },
      std::chrono::seconds(20));
  if (accepted == UDT::INVALID_SOCK)
    return -1;
  const bool yes = true;
  // Accepted sockets are made blocking again with the same 5 s timeout, so Receive behaves on them
  // as on connected ones.
  UDT::setsockopt(accepted, 0, UDT_RCVSYN, &yes, sizeof(yes));
  const int timeout_ms = 5000;
  UDT::setsockopt(accepted, 0, UDT_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
  sockets_.push_back(accepted);
  return accepted;
}

bool FakeUdtPeer::Send(int socket, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const int n = UDT::send(socket, reinterpret_cast<const char*>(bytes.data() + at),
                            static_cast<int>(std::min<size_t>(bytes.size() - at, 1 << 20)), 0);
    if (n == UDT::ERROR)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool FakeUdtPeer::SendPacket(int socket, const CMsgPacket& packet) {
  std::vector<uint8_t> bytes;
  packet.Serialize(&bytes);
  return Send(socket, bytes);
}

std::optional<std::vector<uint8_t>> FakeUdtPeer::Receive(int socket, size_t n) {
  std::vector<uint8_t> out(n);
  size_t at = 0;
  while (at < n) {
    const int got =
        UDT::recv(socket, reinterpret_cast<char*>(out.data() + at), static_cast<int>(n - at), 0);
    // An error, including a timeout, or a return of 0 ends the read with nothing, so a caller
    // never gets a partial buffer.
    if (got == UDT::ERROR || got == 0)
      return std::nullopt;
    at += static_cast<size_t>(got);
  }
  return out;
}

PacketPtr FakeUdtPeer::ReceivePacket(int socket) {
  auto header = Receive(socket, kPacketHeaderBytes);
  if (!header)
    return nullptr;
  // The payload length is the little-endian 32-bit word at header bytes 3 to 6; header and payload
  // are joined so ParsePacket sees the packet as it was serialized.
  const uint32_t length = LoadLE32(header->data() + 3);
  auto payload = Receive(socket, length);
  if (!payload)
    return nullptr;
  header->insert(header->end(), payload->begin(), payload->end());
  return ParsePacket(*header);
}

bool FakeUdtPeer::IsBroken(int socket) {
  const UDTSTATUS state = UDT::getsockstate(socket);
  // Any state other than CONNECTED counts as broken, including a socket that has not connected
  // yet.
  return state != CONNECTED;
}

void FakeUdtPeer::Close(int socket) {
  // The socket is untracked first so the destructor does not close it a second time; an untracked
  // descriptor is still passed to UDT::close.
  auto it = std::find(sockets_.begin(), sockets_.end(), socket);
  if (it != sockets_.end())
    sockets_.erase(it);
  UDT::close(socket);
}

} // namespace vod::test
