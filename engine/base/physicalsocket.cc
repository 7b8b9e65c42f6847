/*
 * Wraps a nonblocking IPv4 socket descriptor for a PhysicalSocketServer. Each socket registers
 * with the server at construction, receiving a key, and each adopted descriptor gets a nonzero id
 * that Close resets to 0. Send and Recv re-arm bits in enabled_events_; GetPollEvents turns those
 * bits and the connection state into poll flags; OnPollResult maps poll results back into DE_
 * flags for Dispatch. Dispatch clears each bit before emitting its signal and, after each signal,
 * checks the server key and the id to stop when a handler has destroyed or closed the socket. A
 * peer close is held in close_pending_ until MaybeSignalClose finds no unread data.
 */
#include "engine/base/physicalsocket.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/base/logging.h"

namespace vod {
namespace {

// Starts at 1 because 0 marks a socket without a descriptor.
std::atomic<uint32_t> g_next_dispatcher_id{1};

uint32_t NextDispatcherId() {
  uint32_t id = g_next_dispatcher_id.fetch_add(1);
  // After 2^32 allocations the counter returns 0; it is skipped so that an adopted descriptor
  // never carries Close's value.
  if (id == 0)
    id = g_next_dispatcher_id.fetch_add(1); // 0 means "no socket"
  return id;
}

// Reading SO_ERROR also clears the socket's pending error. When getsockopt itself fails, its errno
// is returned instead.
int TakeSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
    return errno;
  return err;
}

// Runs one send, retrying EINTR and, on a datagram socket, the single
// ECONNREFUSED that reports an earlier ICMP "port unreachable".
template <class SendOp> ssize_t SendWithRetry(bool datagram, SendOp op) {
  // One retry only, so a persisting ECONNREFUSED returns -1 instead of looping.
  bool retried_refused = false;
  while (true) {
    const ssize_t n = op();
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    if (datagram && errno == ECONNREFUSED && !retried_refused) {
      retried_refused = true;
      continue;
    }
    return n;
  }
}

} // namespace

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* server, int type, int fd)
    : server_(server), type_(type) {
  // A negative fd defers creation to Create, which Bind, Connect, SendTo, Listen and SetOption
  // call.
  if (fd >= 0)
    AdoptDescriptor(fd);
  key_ = server_->Add(this);
}

PhysicalSocket::~PhysicalSocket() {
  // Close runs before Remove; once removed, IsRegistered(key_) is false, which Dispatch's gone
  // check depends on.
  Close();
  server_->Remove(key_);
}

bool PhysicalSocket::Create() {
  if (fd_ >= 0)
    return true;
  // AF_INET only; nonblocking and close-on-exec are set atomically at creation.
  const int fd = socket(AF_INET, type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  AdoptDescriptor(fd);
  return true;
}

void PhysicalSocket::AdoptDescriptor(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // An adopted descriptor may be blocking, for example one passed in by a caller, so O_NONBLOCK is
  // added when missing.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fd_ = fd;
  // A fresh id lets a Dispatch still running for an earlier descriptor on this object tell that it
  // was replaced.
  id_ = NextDispatcherId();
  state_ = CS_CLOSED;
  enabled_events_ = DE_READ | DE_WRITE;
  listening_ = false;
  close_pending_ = false;
  close_error_ = 0;
  close_signalled_ = false;
}

SocketAddress PhysicalSocket::GetLocalAddress() const {
  SocketAddress addr;
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
    addr.FromSockAddr(sin);
  return addr;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  SocketAddress addr;
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  if (fd_ >= 0 && getpeername(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
    addr.FromSockAddr(sin);
  return addr;
}

int PhysicalSocket::Bind(const SocketAddress& addr) {
  if (!Create())
    return -1;
  sockaddr_in sin;
  addr.ToSockAddr(&sin);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) < 0) {
    error_ = errno;
    return -1;
  }
  return 0;
}

int PhysicalSocket::Connect(const SocketAddress& addr) {
  if (!Create())
    return -1;
  SocketAddress target = addr;
  if (target.IsUnresolved()) {
    LOG(LS_INFO) << "Resolving addr in PhysicalSocket::Connect";
    target.Resolve();
  }
  // Both events are armed before the any-IP check, so they stay armed even when that check fails.
  enabled_events_ |= DE_READ | DE_WRITE;
  if (target.IsAnyIP()) {
    // Connecting to 0.0.0.0 would reach this machine; an unresolvable or
    // empty address is a failure instead.
    error_ = EADDRNOTAVAIL;
    return -1;
  }
  sockaddr_in sin;
  target.ToSockAddr(&sin);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) == 0) {
    // An immediate connect skips DE_CONNECT, and no connect signal follows.
    state_ = CS_CONNECTED;
    return 0;
  }
  const int err = errno;
  // EINTR: the connection goes on in the background like EINPROGRESS.
  if (IsBlockingError(err) || err == EINTR) {
    // Reported as -1 with EINPROGRESS; GetPollEvents then polls POLLOUT, and OnPollResult decides
    // success or failure.
    state_ = CS_CONNECTING;
    enabled_events_ |= DE_CONNECT;
    error_ = EINPROGRESS;
    return -1;
  }
  error_ = err;
  return -1;
}

int PhysicalSocket::Send(const void* data, size_t len) {
  if (fd_ < 0) {
    error_ = ENOTCONN;
    return -1;
  }
  const ssize_t n =
      SendWithRetry(type_ == SOCK_DGRAM, [&] { return send(fd_, data, len, MSG_NOSIGNAL); });
  if (n < 0) {
    error_ = errno;
    // A blocking error re-arms write; any other error sets DE_CLOSE in enabled_events_ instead.
    enabled_events_ |= IsBlockingError(error_) ? DE_WRITE : DE_CLOSE;
    return -1;
  }
  // A partial send also re-arms write, so a later write event tells the caller there is room for
  // the rest.
  if (static_cast<size_t>(n) < len)
    enabled_events_ |= DE_WRITE;
  return static_cast<int>(n);
}

int PhysicalSocket::SendTo(const void* data, size_t len, const SocketAddress& addr) {
  if (!Create())
    return -1;
  sockaddr_in sin;
  addr.ToSockAddr(&sin);
  const ssize_t n = SendWithRetry(type_ == SOCK_DGRAM, [&] {
    return sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sin),
                  sizeof(sin));
  });
  if (n < 0) {
    error_ = errno;
    // Unlike Send, a hard error arms nothing and a partial count arms nothing either.
    if (IsBlockingError(error_))
      enabled_events_ |= DE_WRITE;
    return -1;
  }
  return static_cast<int>(n);
}

int PhysicalSocket::Recv(void* buffer, size_t len) {
  if (fd_ < 0) {
    error_ = ENOTCONN;
    return -1;
  }
  ssize_t n;
  while (true) {
    n = recv(fd_, buffer, len, 0);
    if (n >= 0)
      break;
    if (errno == EINTR)
      continue;
    // Unlike SendWithRetry, this ECONNREFUSED retry has no limit.
    if (type_ == SOCK_DGRAM && errno == ECONNREFUSED)
      continue; // the pending ICMP error is consumed; read what is really there
    break;
  }
  // A zero read with a zero-length buffer is not end of stream. At end of stream, read stays armed
  // and close_pending_ makes GetPollEvents ask for POLLIN only. The next readable event dispatches
  // DE_READ, then MaybeSignalClose peeks 0 bytes and signals the close.
  if (n == 0 && len != 0 && type_ == SOCK_STREAM) {
    // End of stream: pretend "would block" and let the close event follow
    // through the pending-close check, after everything has been read.
    error_ = EWOULDBLOCK;
    enabled_events_ |= DE_READ;
    close_pending_ = true;
    return -1;
  }
  if (n < 0) {
    error_ = errno;
    enabled_events_ |= IsBlockingError(error_) ? DE_READ : DE_CLOSE;
    return -1;
  }
  // Re-armed after every successful read so the next poll reports further data.
  enabled_events_ |= DE_READ;
  return static_cast<int>(n);
}

int PhysicalSocket::RecvFrom(void* buffer, size_t len, SocketAddress* out_addr) {
  if (fd_ < 0) {
    error_ = ENOTCONN;
    return -1;
  }
  sockaddr_in sin{};
  socklen_t sin_len = sizeof(sin);
  ssize_t n;
  while (true) {
    // Reset on every attempt because recvfrom overwrites it.
    sin_len = sizeof(sin);
    n = recvfrom(fd_, buffer, len, 0, reinterpret_cast<sockaddr*>(&sin), &sin_len);
    if (n >= 0)
      break;
    if (errno == EINTR)
      continue;
    if (type_ == SOCK_DGRAM && errno == ECONNREFUSED)
      continue;
    break;
  }
  if (n < 0) {
    error_ = errno;
    // A hard error arms nothing here, unlike Recv, which arms DE_CLOSE.
    if (IsBlockingError(error_))
      enabled_events_ |= DE_READ;
    return -1;
  }
  enabled_events_ |= DE_READ;
  if (out_addr != nullptr)
    out_addr->FromSockAddr(sin);
  return static_cast<int>(n);
}

int PhysicalSocket::Listen(int backlog) {
  if (!Create())
    return -1;
  if (listen(fd_, backlog) < 0) {
    error_ = errno;
    return -1;
  }
  listening_ = true;
  // listening_ is checked in GetPollEvents before state_, so a listener polls POLLIN, not the
  // connecting POLLOUT.
  state_ = CS_CONNECTING;
  enabled_events_ |= DE_READ;
  return 0;
}

std::unique_ptr<AsyncSocket> PhysicalSocket::Accept(SocketAddress* out_addr) {
  if (fd_ < 0) {
    error_ = ENOTCONN;
    return nullptr;
  }
  sockaddr_in sin{};
  socklen_t sin_len;
  int fd;
  do {
    sin_len = sizeof(sin);
    fd = accept4(fd_, reinterpret_cast<sockaddr*>(&sin), &sin_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Re-armed even on failure, so the next incoming connection is still reported.
  enabled_events_ |= DE_READ;
  if (fd < 0) {
    error_ = errno;
    return nullptr;
  }
  auto socket = std::make_unique<PhysicalSocket>(server_, SOCK_STREAM, fd);
  // Set after construction because AdoptDescriptor leaves the state at CS_CLOSED.
  socket->state_ = CS_CONNECTED;
  if (out_addr != nullptr)
    out_addr->FromSockAddr(sin);
  return socket;
}

int PhysicalSocket::Close() {
  // With no descriptor, Close succeeds and leaves error_ alone.
  if (fd_ < 0)
    return 0;
  // close() is never retried on EINTR: the descriptor is gone either way.
  const int rc = close(fd_);
  if (rc < 0)
    error_ = errno;
  fd_ = -1;
  // Zeroing the id makes a running Dispatch's gone check see id_ != id and stop. The server
  // registration stays until destruction.
  id_ = 0;
  state_ = CS_CLOSED;
  enabled_events_ = 0;
  listening_ = false;
  close_pending_ = false;
  close_error_ = 0;
  close_signalled_ = false;
  return rc < 0 ? -1 : 0;
}

int PhysicalSocket::SetOption(Option opt, int value) {
  if (!Create())
    return -1;
  int rc = -1;
  switch (opt) {
  case OPT_DONTFRAGMENT: {
    // DO sets the don't-fragment bit on outgoing packets; DONT clears it.
    const int mode = value != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    rc = setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode));
    break;
  }
  case OPT_REUSEADDR: {
    const int on = value != 0 ? 1 : 0;
    rc = setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    break;
  }
  case OPT_LINGER: {
    // Nonzero enables linger with a zero timeout.
    const linger lg{value != 0 ? 1 : 0, 0};
    rc = setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    break;
  }
  case OPT_NODELAY: {
    const int on = value != 0 ? 1 : 0;
    rc = setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    break;
  }
  default:
    // errno is set so that error_ reports EINVAL for an unknown option.
    errno = EINVAL;
    break;
  }
  if (rc < 0)
    error_ = errno;
  return rc < 0 ? -1 : 0;
}

int PhysicalSocket::GetDescriptor() {
  return fd_;
}

short PhysicalSocket::GetPollEvents() {
  // Returning 0 stops polling of a closed socket, or one whose close was already signalled.
  if (fd_ < 0 || close_signalled_)
    return 0;
  if (type_ == SOCK_DGRAM) {
    short events = 0;
    if (enabled_events_ & DE_READ)
      events |= POLLIN;
    if (enabled_events_ & DE_WRITE)
      events |= POLLOUT;
    return events;
  }
  if (listening_)
    return (enabled_events_ & DE_READ) ? POLLIN : 0;
  if (state_ == CS_CONNECTING)
    return POLLOUT; // writable = connected, or failed (then POLLERR)
  if (state_ != CS_CONNECTED)
    return 0; // an idle, unconnected stream socket polls as hung up
  // A close already seen waits, unpolled, until a Recv asks for more.
  if (close_pending_ && (enabled_events_ & DE_READ) == 0)
    return 0;
  // POLLRDHUP is requested until a close is pending, so a peer shutdown is reported once; after
  // that only POLLIN drives the drain.
  short events = close_pending_ ? 0 : POLLRDHUP;
  if (enabled_events_ & DE_READ)
    events |= POLLIN;
  if (enabled_events_ & DE_WRITE)
    events |= POLLOUT;
  return events;
}

void PhysicalSocket::OnPollResult(short revents) {
  uint32_t flags = 0;
  int err = 0;
  if (type_ == SOCK_DGRAM) {
    // Datagram errors are only logged; they never set DE_CLOSE.
    if (revents & POLLERR) {
      // Datagram errors (ICMP reports) say nothing about this socket's
      // health; connection-refused ones are not even worth a line.
      const int e = TakeSocketError(fd_);
      if (e != 0 && e != ECONNREFUSED)
        LOG(LS_WARNING) << "PhysicalSocketServer got FD_READ_BIT error " << e;
    }
    if (revents & POLLIN)
      flags |= DE_READ;
    if (revents & POLLOUT)
      flags |= DE_WRITE;
  } else if (listening_) {
    // Errors and hangups on a listener are reported as reads, so Accept runs and collects the
    // error.
    if (revents & (POLLIN | POLLERR | POLLHUP))
      flags |= DE_READ;
  } else if (state_ == CS_CONNECTING) {
    // Success needs no SO_ERROR, writability and neither POLLERR nor POLLHUP. A failure without a
    // recorded error is reported as ECONNREFUSED.
    const int e = TakeSocketError(fd_);
    if (e == 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLHUP))) {
      flags |= DE_CONNECT;
    } else {
      err = e != 0 ? e : ECONNREFUSED;
      LOG(LS_WARNING) << "PhysicalSocketServer got FD_CONNECT_BIT error " << err;
      flags |= DE_CLOSE;
    }
  } else {
    if (revents & POLLIN)
      flags |= DE_READ;
    if (revents & POLLOUT)
      flags |= DE_WRITE;
    // DE_CLOSE can arrive with DE_READ in one result; Dispatch handles the read first.
    if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      flags |= DE_CLOSE;
      if (revents & POLLERR) {
        err = TakeSocketError(fd_);
        if (err != 0)
          LOG(LS_WARNING) << "PhysicalSocketServer got FD_CLOSE_BIT error " << err;
      }
    }
  }
  if (flags != 0)
    Dispatch(flags, err);
}

void PhysicalSocket::Dispatch(uint32_t flags, int err) {
  // Copied before any signal, since a handler may destroy this object.
  PhysicalSocketServer* const server = server_;
  const uint64_t key = key_;
  const uint32_t id = id_;
  // Destroyed (unregistered) is checked first: only then may `this` be read.
  auto gone = [server, key, id, this] { return !server->IsRegistered(key) || id_ != id; };

  if (flags & DE_READ) {
    // Each bit is cleared before its signal so that a Send or Recv inside the handler can re-arm
    // it.
    enabled_events_ &= ~DE_READ;
    SignalReadEvent(this);
    if (gone())
      return;
  }
  if (flags & DE_WRITE) {
    enabled_events_ &= ~DE_WRITE;
    SignalWriteEvent(this);
    if (gone())
      return;
  }
  if (flags & DE_CONNECT) {
    enabled_events_ &= ~DE_CONNECT;
    // Set before the signal so that the connect handler already sees a connected socket.
    state_ = CS_CONNECTED;
    if (flags != DE_CONNECT)
      LOG(LS_VERBOSE) << "Signalled with kfConnect: " << flags;
    SignalConnectEvent(this);
    if (gone())
      return;
  }
  if (flags & DE_CLOSE) {
    // Seen only if OnPollResult reported the connect failure; the close is signalled at once and
    // nothing more is read from this.
    if (state_ == CS_CONNECTING) {
      // A failed connect: nothing was received, so nothing to drain first.
      state_ = CS_CLOSED;
      close_signalled_ = true;
      enabled_events_ = 0;
      SignalCloseEvent(this, err);
      return;
    }
    // The first nonzero error wins. A pending close with error 0 takes a later ECONNRESET, but a
    // pending nonzero error is not overwritten.
    if (!close_pending_ || close_error_ == 0)
      close_error_ = err;
    close_pending_ = true;
  }
  // Also reached after a plain read event when Recv earlier saw end of stream.
  if (close_pending_)
    MaybeSignalClose();
}

void PhysicalSocket::MaybeSignalClose() {
  char ch;
  ssize_t n;
  do {
    // Peeks one byte without consuming it: data means the reader comes first; a blocking error
    // means no verdict yet; 0 bytes or a hard error completes the close.
    n = recv(fd_, &ch, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0)
    return; // unread data first; a later read event comes back here
  if (n < 0) {
    const int e = errno;
    if (IsBlockingError(e))
      return;
    if (close_error_ == 0)
      close_error_ = e;
  }
  // All close state is reset before the signal, so the handler may close or destroy the socket;
  // nothing here reads this after the signal.
  const int close_error = close_error_;
  close_pending_ = false;
  close_error_ = 0;
  close_signalled_ = true;
  state_ = CS_CLOSED;
  enabled_events_ = 0;
  SignalCloseEvent(this, close_error);
}

} // namespace vod
