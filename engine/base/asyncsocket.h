// The socket interface every module uses: non-blocking calls plus signals for
// read, write, connect and close events, emitted on the server's thread.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"

namespace vod {

// True for the errors that mean "try again later" (EAGAIN/EWOULDBLOCK,
// EINPROGRESS); they are never failures.
bool IsBlockingError(int err);

class AsyncSocket {
public:
  enum ConnState { CS_CLOSED = 0, CS_CONNECTING = 1, CS_CONNECTED = 2 };
  enum Option {
    OPT_DONTFRAGMENT = 0, // IP level, boolean
    OPT_REUSEADDR = 1,    // boolean
    OPT_LINGER = 2,       // non-zero: linger on with a 0 s timeout (close resets); 0: off
    OPT_NODELAY = 3,      // TCP, boolean: small writes go out at once (no Nagle)
  };

  AsyncSocket() = default;
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;
  virtual ~AsyncSocket() = default;

  // All calls: the server's thread only. Results are 0 / a byte count on
  // success and -1 on failure with GetError() set to the errno value.

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& addr) = 0;
  // Non-blocking: usually -1 with a blocking error and CS_CONNECTING; the
  // connect event (or a close event with the error) follows. An unresolved
  // address is resolved first (blocking).
  virtual int Connect(const SocketAddress& addr) = 0;
  virtual int Send(const void* data, size_t len) = 0;
  virtual int SendTo(const void* data, size_t len, const SocketAddress& addr) = 0;
  virtual int Recv(void* buffer, size_t len) = 0;
  virtual int RecvFrom(void* buffer, size_t len, SocketAddress* out_addr) = 0;
  virtual int Listen(int backlog) = 0;
  // A new connected socket on the same server, owned by the caller; null
  // when nothing is pending (GetError tells).
  virtual std::unique_ptr<AsyncSocket> Accept(SocketAddress* out_addr) = 0;
  // Closes the OS socket; the object stays usable for a new Connect.
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  virtual ConnState GetState() const = 0;
  virtual int SetOption(Option opt, int value) = 0;

  // The socket may be destroyed or closed from inside any of these.
  Signal<AsyncSocket*> SignalReadEvent;
  Signal<AsyncSocket*> SignalWriteEvent;
  Signal<AsyncSocket*> SignalConnectEvent;
  Signal<AsyncSocket*, int> SignalCloseEvent; // the error, 0 for an orderly close
};

} // namespace vod
