// What a message queue waits on: socket events plus a wake-up from any thread.
#pragma once

#include <memory>
#include <sys/socket.h> // SOCK_STREAM, SOCK_DGRAM for CreateAsyncSocket

namespace vod {

class AsyncSocket;

class SocketServer {
public:
  // Wait without a time limit.
  static constexpr int kForever = -1;

  virtual ~SocketServer() = default;

  // Creates a non-blocking socket (SOCK_STREAM or SOCK_DGRAM) registered with
  // this server. The caller owns it and must use and destroy it on the thread
  // that waits on this server. Null when the OS refuses a socket.
  virtual std::unique_ptr<AsyncSocket> CreateAsyncSocket(int type) = 0;

  // Waits up to `cms` milliseconds (kForever: no limit), dispatching socket
  // events as signals when `process_io` is true. Returns early after WakeUp.
  // Returns false only when the wait itself failed. Owning thread only.
  virtual bool Wait(int cms, bool process_io) = 0;

  // Makes a current or the next Wait return. Any thread.
  virtual void WakeUp() = 0;
};

} // namespace vod
