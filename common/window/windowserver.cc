/*
 * Runs one thread that polls an eventfd, the listening socket and every accepted connection of the
 * same user, each kept in conns_ under an id that only grows. Child-text queries are answered
 * right on that thread from texts_; other requests go to on_request_, and the connection is marked
 * waiting and not read again. Reply, from any thread, queues the encoded answer under mutex_ and
 * writes the eventfd, and the server thread sends queued answers at the start of each pass. The
 * destructor sets stop_, wakes the thread, joins it and closes every descriptor.
 */
#include "common/window/windowserver.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/base/logging.h"

namespace vod {
namespace {

bool SendDatagram(int fd, const std::vector<uint8_t>& bytes) {
  while (true) {
    // MSG_NOSIGNAL makes a vanished client an EPIPE error instead of SIGPIPE; MSG_DONTWAIT keeps a
    // full socket from blocking the thread. A partial send counts as failure.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    return n == static_cast<ssize_t>(bytes.size());
  }
}

// Only processes of our own user may talk to our windows: the abstract socket
// namespace has no permissions of its own.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED gives the peer's credentials from connect time; when they cannot be read the
  // connection is refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  return cred.uid == geteuid();
}

} // namespace

WindowServer::WindowServer(int listen_fd, TextsFn texts, RequestFn on_request)
    : listen_fd_(listen_fd), texts_(std::move(texts)), on_request_(std::move(on_request)),
      buffer_(kMaxRequestBytes) {}

WindowServer::~WindowServer() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock so a Reply arriving after this point is dropped rather than queued.
      stop_ = true;
    }
    const uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (auto& [id, conn] : conns_)
    close(conn.fd);
  if (wake_fd_ >= 0)
    close(wake_fd_);
  close(listen_fd_);
}

bool WindowServer::Start() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0)
    return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void WindowServer::Reply(uint64_t conn, WindowReplyStatus status, int64_t result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_)
      return;
    replies_.emplace_back(conn, EncodeResultReply(status, result));
  }
  const uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void WindowServer::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (true) {
    // Rebuilt each pass because conns_ changes; ids runs parallel to fds, and its first two slots
    // hold 0, which no connection has since ids start at 1.
    fds.assign({{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    ids.assign({0, 0});
    for (const auto& [id, conn] : conns_) {
      // A waiting client is not read; hang-ups are still reported.
      fds.push_back({conn.fd, static_cast<short>(conn.waiting ? 0 : POLLIN), 0});
      ids.push_back(id);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      LOG_ERRNO(LS_ERROR) << "window poll";
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t value = 0;
      while (read(wake_fd_, &value, sizeof(value)) < 0 && errno == EINTR) {
      }
    }
    // Replies given before the window went still reach their senders (a
    // WM_CLOSE handler answers, then the window is destroyed).
    SendReplies();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_)
        return;
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Looked up again since SendReplies may have closed this connection during this pass.
      auto it = conns_.find(ids[i]);
      if (it == conns_.end() || fds[i].revents == 0)
        continue;
      const bool readable = (fds[i].revents & POLLIN) != 0;
      // revents without POLLIN means a hang-up or an error; a client that hangs up while waiting
      // is closed here, and its later reply finds no connection.
      if (!readable || !ReadRequest(ids[i], it->second))
        CloseConn(ids[i]);
    }
    if ((fds[1].revents & POLLIN) != 0)
      Accept();
  }
}

void WindowServer::Accept() {
  while (true) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR)
        continue;
      return; // EAGAIN: nothing more; anything else: try again on the next wake-up
    }
    if (!SameUser(fd)) {
      LOG(LS_WARNING) << "window: refused a connection of another user";
      close(fd);
      continue;
    }
    // Ids are never reused, so a late Reply for a closed connection cannot reach a newer one.
    conns_[next_conn_++] = Conn{fd, false};
  }
}

bool WindowServer::ReadRequest(uint64_t id, Conn& conn) {
  ssize_t n;
  do {
    // MSG_TRUNC: the datagram's real length, even when longer than the buffer.
    n = recv(conn.fd, buffer_.data(), buffer_.size(), MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0)
    return false; // the client has gone
  if (static_cast<size_t>(n) > buffer_.size())
    return SendDatagram(conn.fd, EncodeResultReply(WindowReplyStatus::kTooLarge, 0));
  auto request =
      DecodeWindowRequest(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)));
  if (!request)
    return SendDatagram(conn.fd, EncodeResultReply(WindowReplyStatus::kMalformed, 0));
  if (request->kind == WindowRequestKind::kQueryChildren) {
    // Answered on this thread without the owner, so it works while the owner's loop is busy.
    auto reply = EncodeChildrenReply(texts_());
    if (!reply)
      return SendDatagram(conn.fd, EncodeResultReply(WindowReplyStatus::kMalformed, 0));
    return SendDatagram(conn.fd, *reply);
  }
  // Set before handing over, so the next poll pass stops reading this client until SendReplies
  // clears it.
  conn.waiting = true;
  on_request_(id, std::move(*request));
  return true;
}

void WindowServer::SendReplies() {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready.swap(replies_);
  }
  for (auto& [id, bytes] : ready) {
    auto it = conns_.find(id);
    // The client went away while its request was with the owner; the reply is dropped.
    if (it == conns_.end())
      continue;
    it->second.waiting = false;
    if (!SendDatagram(it->second.fd, bytes))
      CloseConn(id);
  }
}

void WindowServer::CloseConn(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end())
    return;
  close(it->second.fd);
  conns_.erase(it);
}

} // namespace vod
