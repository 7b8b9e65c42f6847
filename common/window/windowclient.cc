/*
 * Client side of the window protocol. Each call opens a fresh seqpacket connection to the
 * class-name address and checks through SO_PEERCRED that the holder runs as our effective user. It
 * then sends one encoded request and reads one reply datagram, all within a single deadline.
 * FindWindow only tests that the connection succeeds; FindWindowEx fetches the children list and
 * matches the text exactly. SendCopyData and SendWindowMessage go through CallForResult, which
 * accepts only a kOk reply, and WindowNameHolder skips the user check so it can report who holds a
 * name.
 */
#include "common/window/windowclient.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "common/window/windowprotocol.h"

namespace vod {
namespace {

using Clock = std::chrono::steady_clock;

// The user id of the process at the other end of a connected socket.
std::optional<uid_t> HolderUid(int fd) {
  // Returns nullopt when the kernel cannot report the peer's credentials, which OwnedByUs then
  // treats as not ours.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::nullopt;
  return cred.uid;
}

// One connection to a window, closed with the object.
class Connection {
public:
  Connection(const std::string& class_name, std::chrono::milliseconds timeout,
             bool require_ours = true)
      : deadline_(Clock::now() + timeout), require_ours_(require_ours) {
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!MakeWindowAddress(class_name, &addr, &len))
      return;
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return;
    // A full backlog makes connect wait; the send time-out bounds that too.
    if (!ArmTimeouts() || connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        !OwnedByUs()) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0)
      close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends one request and receives its reply datagram; nothing on failure.
  std::optional<std::vector<uint8_t>> Call(const std::vector<uint8_t>& request) {
    if (fd_ < 0 || !ArmTimeouts())
      return std::nullopt;
    ssize_t n;
    do {
      n = send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR && ArmTimeouts());
    // A short or failed send counts as failure.
    if (n != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    // Large enough for any reply: a children reply is bounded by the limits.
    std::vector<uint8_t> reply(2 + kMaxChildWindows * (6 + kMaxWindowTextBytes));
    do {
      n = recv(fd_, reply.data(), reply.size(), 0);
    } while (n < 0 && errno == EINTR && ArmTimeouts());
    // A return of 0 means the window closed the connection without replying, for example when its
    // handler destroyed it.
    if (n <= 0)
      return std::nullopt;
    reply.resize(static_cast<size_t>(n));
    return reply;
  }

private:
  // Sets both socket time-outs to what is left of the deadline.
  bool ArmTimeouts() {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
    // An expired deadline returns false rather than setting a zero timeout, which for these
    // options would mean no timeout at all.
    if (left <= 0)
      return false;
    timeval tv{};
    // For example, 1,500,000 µs left becomes 1 s and 500,000 µs.
    tv.tv_sec = static_cast<time_t>(left / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
    return setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 &&
           setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
  }

  // A name of our user held by another user's process is not our window.
  bool OwnedByUs() const { return !require_ours_ || HolderUid(fd_) == geteuid(); }

  Clock::time_point deadline_;
  bool require_ours_;
  int fd_ = -1;
};

std::optional<int64_t> CallForResult(const WindowHandle& to, const WindowRequest& request,
                                     std::chrono::milliseconds timeout) {
  auto bytes = EncodeWindowRequest(request);
  if (!bytes)
    return std::nullopt;
  Connection conn(to.class_name, timeout);
  auto reply = conn.Call(*bytes);
  if (!reply)
    return std::nullopt;
  auto result = DecodeResultReply(*reply);
  // Statuses such as kNoSuchWindow also yield nullopt, so callers cannot tell them apart from a
  // failed connection.
  if (!result || result->first != WindowReplyStatus::kOk)
    return std::nullopt;
  return result->second;
}

} // namespace

std::optional<WindowHandle> FindWindow(const std::string& class_name,
                                       std::chrono::milliseconds timeout) {
  Connection conn(class_name, timeout);
  if (!conn.ok())
    return std::nullopt;
  // The connection is closed on return; the handle records only the name and id 0, the top-level
  // window.
  return WindowHandle{class_name, 0};
}

std::optional<uid_t> WindowNameHolder(const std::string& class_name,
                                      std::chrono::milliseconds timeout) {
  Connection conn(class_name, timeout, /*require_ours=*/false);
  if (!conn.ok())
    return std::nullopt;
  return HolderUid(conn.fd());
}

std::optional<WindowHandle> FindWindowEx(const WindowHandle& parent, const std::string& text,
                                         std::chrono::milliseconds timeout) {
  if (parent.id != 0)
    return std::nullopt; // children have no children here
  WindowRequest request;
  request.kind = WindowRequestKind::kQueryChildren;
  auto bytes = EncodeWindowRequest(request);
  Connection conn(parent.class_name, timeout);
  auto reply = conn.Call(*bytes);
  if (!reply)
    return std::nullopt;
  auto kids = DecodeChildrenReply(*reply);
  if (!kids)
    return std::nullopt;
  for (const ChildWindowText& k : *kids) {
    // The match is exact and case-sensitive, and the first matching child in reply order wins.
    if (k.text == text)
      return WindowHandle{parent.class_name, k.id};
  }
  return std::nullopt;
}

std::optional<int64_t> SendCopyData(const WindowHandle& to, uint64_t tag,
                                    std::span<const uint8_t> data,
                                    std::chrono::milliseconds timeout) {
  // Oversized data is refused before any connection is made.
  if (data.size() > kMaxCopyDataBytes)
    return std::nullopt;
  WindowRequest request;
  request.kind = WindowRequestKind::kCopyData;
  request.target = to.id;
  request.copy_tag = tag;
  request.copy_data.assign(data.begin(), data.end());
  return CallForResult(to, request, timeout);
}

std::optional<int64_t> SendWindowMessage(const WindowHandle& to, uint32_t message, uint64_t wparam,
                                         int64_t lparam, std::chrono::milliseconds timeout) {
  WindowRequest request;
  request.kind = WindowRequestKind::kMessage;
  request.target = to.id;
  request.message = message;
  request.wparam = wparam;
  request.lparam = lparam;
  return CallForResult(to, request, timeout);
}

} // namespace vod
