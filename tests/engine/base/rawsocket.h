// Plain blocking loopback sockets for the far end of socket tests. Every
// call gives up after a generous time-out instead of hanging the test.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/base/byteorder.h"

namespace vod::test {

inline constexpr int kRawTimeoutMs = 20000;

inline bool WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = poll(&p, 1, kRawTimeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

inline bool WriteAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    if (!WaitFd(fd, POLLOUT))
      return false;
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const std::string& s) {
  return WriteAll(fd, s.data(), s.size());
}

// Reads exactly `len` bytes; false on end of stream, error or time-out.
inline bool ReadExact(int fd, void* out, size_t len) {
  auto* p = static_cast<char*>(out);
  while (len > 0) {
    if (!WaitFd(fd, POLLIN))
      return false;
    const ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// True when the peer has closed (a read sees end of stream or a reset).
inline bool ReadsEof(int fd) {
  char c;
  if (!WaitFd(fd, POLLIN))
    return false;
  return recv(fd, &c, 1, 0) <= 0;
}

// A 4-byte big-endian length, then the payload.
inline std::string Frame(const std::string& payload) {
  uint8_t len[4];
  StoreBE32(len, static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(len), 4) + payload;
}

// A blocking listener on 127.0.0.1 at a free port.
class RawListener {
public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    listen(fd_, 16);
  }
  ~RawListener() { close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, or -1 after the time-out.
  int Accept() {
    if (!WaitFd(fd_, POLLIN))
      return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A blocking client connected to 127.0.0.1:port, or -1. A large send buffer
// lets a test write a few hundred KB before anyone reads.
inline int RawConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int sndbuf = 4 * 1024 * 1024; // the kernel caps it at its maximum
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback port that nothing listens on (bound once, then released).
inline uint16_t ClosedPort(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  return ntohs(sin.sin_port);
}

} // namespace vod::test
