/*
 * Wraps one non-blocking IPv4 UDP socket and a poll loop that also watches an eventfd, written by
 * Stop, and after WatchSignals a signalfd for SIGTERM and SIGINT. Open binds the socket. Run then
 * waits until data or the next periodic tick, reads up to kBatch datagrams with one recvmmsg,
 * hands each whole one to the handler, and runs the batch-done, drained and periodic callbacks.
 * Run returns the signal number read from the signalfd, or 0 after Stop or a poll failure. SendTo
 * writes straight to the same socket.
 */
#include "servers/common/udpserverloop.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/platform/ticks.h"

namespace vod::servers {

UdpServerLoop::UdpServerLoop() {
  // If eventfd fails, wake_fd_ stays negative: Stop then does nothing, and poll ignores a negative
  // descriptor.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

UdpServerLoop::~UdpServerLoop() {
  if (fd_ >= 0)
    close(fd_);
  if (wake_fd_ >= 0)
    close(wake_fd_);
  if (signal_fd_ >= 0)
    close(signal_fd_);
}

bool UdpServerLoop::Open(const SocketAddress& listen, std::string* error) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Bursts from many peers must not be lost to a small default buffer.
  const int buffer = 4 * 1024 * 1024;
  // Results are ignored: the kernel may cap the size, and the socket works either way.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  sockaddr_in sin;
  listen.ToSockAddr(&sin);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
    *error = "bind " + listen.ToString() + ": " + std::strerror(errno);
    close(fd_);
    // Reset so that the destructor and local_address never touch the closed descriptor.
    fd_ = -1;
    return false;
  }
  return true;
}

SocketAddress UdpServerLoop::local_address() const {
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  SocketAddress a;
  // Before Open, or when getsockname fails, the default-constructed address is returned.
  if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
    a.FromSockAddr(sin);
  return a;
}

bool UdpServerLoop::WatchSignals(std::string* error) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked signals stay pending for the signalfd instead of taking their default action, which
  // would end the process without Run returning.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    *error = "cannot block SIGTERM/SIGINT";
    return false;
  }
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int UdpServerLoop::Run(const Handler& handler, const std::function<void()>& periodic,
                       int period_ms) {
  uint32_t next_tick = TimeAfter(period_ms);
  while (true) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    // Sleeps at most until the next tick; a tick already past gives 0, so poll returns at once.
    const int wait = std::max(0, TimeDiff(next_tick, Time()));
    // Only the socket and the eventfd are polled until WatchSignals has created the signalfd.
    const int n = poll(fds, signal_fd_ >= 0 ? 3 : 2, wait);
    // EINTR just starts another pass.
    if (n < 0 && errno != EINTR)
      return 0;
    // A signal is checked before Stop and before data, so it wins when several are ready. A short
    // read still ends the loop, reported as SIGTERM.
    if (n > 0 && (fds[2].revents & POLLIN)) {
      signalfd_siginfo info{};
      const ssize_t r = read(signal_fd_, &info, sizeof(info));
      return r == sizeof(info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
    }
    if (n > 0 && (fds[1].revents & POLLIN))
      return 0;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      const int read = ReadBatch(handler);
      if (batch_done_)
        batch_done_();
      // Fewer than kBatch datagrams means recvmmsg emptied the queue. A full batch may leave more
      // waiting, so drained is held back for a later pass.
      if (drained_ && read < kBatch)
        drained_();
    }
    // Checked after every wake-up, not only on timeouts, so a busy socket cannot starve the
    // periodic callback. The next tick is counted from now, so missed ticks are not made up.
    if (TimeDiff(Time(), next_tick) >= 0) {
      if (periodic)
        periodic();
      next_tick = TimeAfter(period_ms);
    }
  }
}

int UdpServerLoop::ReadBatch(const Handler& handler) {
  // One buffer per thread: kBatch slots of kMaxDatagram bytes (4 MiB), allocated once and reused.
  // A span handed to the handler points into it and is valid only until the next batch.
  static thread_local std::vector<uint8_t> buffers(kBatch * kMaxDatagram);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buffers.data() + i * kMaxDatagram, kMaxDatagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    // msg_namelen is reset on every call because recvmmsg overwrites it with the real sender
    // length.
    msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
  }
  const int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    // Truncated datagrams still count as received.
    ++received_;
    // A datagram longer than its slot arrives cut, with MSG_TRUNC set, and is dropped rather than
    // handed on partial.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)
      continue;
    SocketAddress sender;
    sender.FromSockAddr(from[i]);
    handler({buffers.data() + i * kMaxDatagram, msgs[i].msg_len}, sender);
  }
  return n;
}

void UdpServerLoop::Stop() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0)
    (void)!write(wake_fd_, &one, sizeof(one));
}

bool UdpServerLoop::SendTo(std::span<const uint8_t> bytes, const SocketAddress& to) {
  sockaddr_in sin;
  to.ToSockAddr(&sin);
  while (true) {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    const ssize_t n = sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
    if (n >= 0) {
      ++sent_;
      return true;
    }
    // Only an interruption is retried. A full send buffer (EAGAIN on this non-blocking socket)
    // returns false, and the datagram is lost.
    if (errno != EINTR)
      return false;
  }
}

} // namespace vod::servers
