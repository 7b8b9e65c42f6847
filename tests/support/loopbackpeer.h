// The scripted far end of a connection test: a blocking listener on loopback
// that takes one connection and writes and reads it byte-exactly, so a test
// controls every byte and every pause the code under test sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/base/socketaddress.h"

namespace vod::test {

// A TCP socket listening on an ephemeral port of 127.0.0.1 with `backlog`;
// *port gets the port. -1 when it could not listen.
int ListenOnLoopback(int backlog, uint16_t* port);
// A blocking TCP socket connected to 127.0.0.1:`port`; -1 when the connect
// failed.
int ConnectToLoopback(uint16_t port);
// Reads exactly `n` bytes from `fd`; false when it ended or timed out first.
bool ReadExact(int fd, void* out, size_t n);
// Reads from `fd` until the end of an HTTP head (or of the connection): the
// head and whatever came with it.
std::string ReadHead(int fd);

class LoopbackPeer {
public:
  // Listens on an ephemeral port of 127.0.0.1.
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  SocketAddress address() const;

  // Set before Accept: the accepted socket inherits it, so the code under
  // test meets a full window early.
  void SetReceiveBuffer(int bytes);
  // Takes the next connection; a read on it gives up after `read_timeout`.
  void Accept(std::chrono::seconds read_timeout = std::chrono::seconds(10));

  // False when the connection refused the bytes before all were sent.
  bool Write(std::span<const uint8_t> bytes);
  bool Write(const std::string& text);
  // False when the connection ended or timed out first.
  bool ReadExact(void* out, size_t n);
  // Up to `want` bytes: fewer when the connection ended or timed out.
  std::string Read(size_t want);
  // True when the other side closed (nothing more to read).
  bool AtEnd();
  void Close();

private:
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

} // namespace vod::test
