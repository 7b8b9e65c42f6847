/*
 * Blocking loopback TCP helpers for tests. The free functions open a listener on a free port,
 * connect to it, and read either an exact byte count or an HTTP head. LoopbackPeer wraps one
 * listener and one accepted connection. A test constructs it, may call SetReceiveBuffer, then
 * calls Accept, and only after that the read and write methods, which all use the accepted socket.
 */
#include "tests/support/loopbackpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vod::test {

int ListenOnLoopback(int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  // The zeroed address has port 0, so bind picks a free port and getsockname reads the chosen one
  // back. A failure at any step closes the socket.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int ConnectToLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// recv may return fewer bytes than asked, so this loops. A result of 0 (peer closed) or below 0
// (error or receive timeout) returns false and leaves a partial read in out.
bool ReadExact(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string ReadHead(int fd) {
  std::string head;
  char buffer[4096];
  // Each recv takes up to 4096 bytes, so the result can hold bytes from past the blank line.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

LoopbackPeer::LoopbackPeer() {
  listen_fd_ = ListenOnLoopback(4, &port_);
}

LoopbackPeer::~LoopbackPeer() {
  Close();
  close(listen_fd_);
}

SocketAddress LoopbackPeer::address() const {
  return SocketAddress(INADDR_LOOPBACK, port_);
}

void LoopbackPeer::SetReceiveBuffer(int bytes) {
  setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

void LoopbackPeer::Accept(std::chrono::seconds read_timeout) {
  fd_ = accept(listen_fd_, nullptr, nullptr);
  // The timeout is whole seconds only; it makes later recv calls fail instead of blocking forever.
  timeval tv{static_cast<time_t>(read_timeout.count()), 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool LoopbackPeer::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into a failed return instead of a SIGPIPE.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LoopbackPeer::Write(const std::string& text) {
  return Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool LoopbackPeer::ReadExact(void* out, size_t n) {
  return test::ReadExact(fd_, out, n);
}

std::string LoopbackPeer::Read(size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool LoopbackPeer::AtEnd() {
  uint8_t c;
  // This is true only on an orderly close. A byte that arrives instead is consumed, and with
  // nothing pending the call waits up to the read timeout.
  return recv(fd_, &c, 1, 0) == 0;
}

void LoopbackPeer::Close() {
  if (fd_ >= 0)
    close(fd_);
  // Resetting to -1 makes a second Close, including the one in the destructor, do nothing.
  fd_ = -1;
}

} // namespace vod::test
