/*
 * Runs the stream source: the thread in Run accepts connections and gives each one a thread of its
 * own, which buffers incoming bytes, splits them into HTTP-head-plus-message requests and answers
 * each from a packetized file. Run, Stop and every connection thread poll one shared eventfd, so a
 * single write from Stop wakes them all, and Run then joins the workers. Load resolves a request
 * path inside the resolved root folder, builds that file's StreamPacketizer once under
 * files_mutex_, and gives the same shared object to every later request. Open must succeed before
 * Run.
 */
#include "servers/streamsrc/streamsourceserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/wire/sourcemessage.h"
#include "servers/streamsrc/streampacketizer.h"

namespace vod::servers {
namespace {

constexpr char kResponseHead[] = "HTTP/1.0 200 OK\r\nServer: vodstreamsrc\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "Connection: Keep-Alive\r\n\r\n";

// Gives the absolute path with every link resolved, or "" when the path cannot be resolved; Open
// and Resolve both treat "" as a refusal.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// One accepted connection: requests in, answers out, until the peer goes,
// breaks the protocol, or the server stops.
class SourceConnection {
public:
  SourceConnection(StreamSourceServer* server, int fd, int stop_fd, std::atomic<uint64_t>* served)
      : server_(server), fd_(fd), stop_fd_(stop_fd), served_(served) {}
  ~SourceConnection() { close(fd_); }

  // Each recv is appended to in_ and Process consumes every complete request in it; a peer close
  // (0), a read error, a stop or a protocol breach ends the loop, and the destructor then closes
  // the socket.
  void Run() {
    uint8_t buf[16384];
    while (Wait(POLLIN)) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0)
        return;
      in_.insert(in_.end(), buf, buf + n);
      if (!Process())
        return;
    }
  }

private:
  // False when the server stops or the socket fails.
  bool Wait(short events) {
    // Nothing ever reads the stop eventfd, so once Stop writes it, it stays readable and every
    // wait on any connection returns false.
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR)
        return false;
    }
    // A stop wins even when the socket is ready at the same moment; a hang-up or error on the
    // socket still counts as ready, and the next recv or send reports it.
    return (fds[1].revents & POLLIN) == 0;
  }

  bool SendAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      if (!Wait(POLLOUT))
        return false;
      // MSG_NOSIGNAL makes a vanished peer an error instead of SIGPIPE, and MSG_DONTWAIT keeps a
      // send from blocking past a stop, so a short write just waits for POLLOUT again.
      const ssize_t n =
          send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool Reply(const FileId& file, uint8_t type, std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    if (!head_sent_) {
      // The size minus one leaves out the literal's terminating NUL.
      out.assign(kResponseHead, kResponseHead + sizeof(kResponseHead) - 1);
      head_sent_ = true;
    }
    std::vector<uint8_t> msg = BuildSourceMessage(file, type, body);
    out.insert(out.end(), msg.begin(), msg.end());
    return SendAll(out);
  }

  // Handles every complete head + message; false closes the connection.
  bool Process() {
    for (;;) {
      size_t head = 0;
      // On kComplete, head holds the offset where the message begins; kNeedMore keeps the partial
      // bytes for the next recv.
      switch (FindHttpHead(in_, "GET ", &head)) {
      case HttpHead::kNeedMore:
        return true;
      case HttpHead::kNone:
      case HttpHead::kTooLong:
        LOG(LS_WARNING) << "request without its HTTP head: closed";
        return false;
      case HttpHead::kComplete:
        break;
      }
      SourceMsgHeader h;
      const std::span<const uint8_t> rest = std::span<const uint8_t>(in_).subspan(head);
      // A declared body longer than kMaxRequestBody closes the connection instead of waiting for
      // that many bytes.
      const SourceFrame frame = PeekSourceMessage(rest, StreamSourceServer::kMaxRequestBody, &h);
      if (frame == SourceFrame::kNeedMore)
        return true;
      if (frame == SourceFrame::kTooLarge) {
        LOG(LS_WARNING) << "request body of " << h.body_length << " bytes: closed";
        return false;
      }
      // The body is copied out first because the erase below invalidates rest.
      const std::vector<uint8_t> body(rest.begin() + kSourceMsgHeaderBytes,
                                      rest.begin() + kSourceMsgHeaderBytes + h.body_length);
      // Exactly one request is dropped, so pipelined requests still in in_ are handled on the next
      // turn of the loop.
      in_.erase(in_.begin(), in_.begin() + head + kSourceMsgHeaderBytes + h.body_length);
      if (!Handle(h, body))
        return false;
    }
  }

  // The path runs up to the first NUL, or over the whole body when there is none; an empty body
  // gives "", which Resolve refuses.
  static std::string PathOf(const std::vector<uint8_t>& body) {
    const auto end = std::find(body.begin(), body.end(), 0);
    return std::string(body.begin(), end);
  }

  bool Handle(const SourceMsgHeader& h, const std::vector<uint8_t>& body) {
    switch (h.type) {
    case kSrcPeerJoin: {
      const std::string path = PathOf(body);
      // The joined file replaces any earlier one and serves every later data request on this
      // connection; a failed join leaves stream_ null, so data requests fail until a join
      // succeeds.
      stream_ = server_->Load(path);
      if (stream_ == nullptr) {
        LOG(LS_INFO) << "Join reject: " << path;
        return Reply(h.file, kSrcJoinReject, {});
      }
      LOG(LS_INFO) << "Join allow: " << path << " (" << stream_->chunk_count() << " seconds)";
      // The body is two little-endian 32-bit words, 0 and the second count; a 90-second file sends
      // 00 00 00 00 5A 00 00 00.
      uint8_t allow[8];
      StoreLE32(allow, 0);
      StoreLE32(allow + 4, stream_->chunk_count());
      return Reply(h.file, kSrcJoinAllow, allow);
    }
    case kSrcRequestMeta: {
      // Meta looks the path up again instead of using stream_, so it needs no earlier join; a
      // repeated Load of the same file comes from the cache.
      std::shared_ptr<const StreamPacketizer> s = server_->Load(PathOf(body));
      if (s == nullptr)
        return Reply(h.file, kSrcDataFail, {});
      served_->fetch_add(1);
      return Reply(h.file, kSrcReturnMeta, s->meta_body());
    }
    case kSrcRequestData: {
      // A body shorter than four bytes asks for second 0, which second() returns empty, so it gets
      // Data fail; second 0 travels inside the meta body.
      const uint32_t index = body.size() >= 4 ? LoadLE32(body.data()) : 0;
      if (stream_ == nullptr || stream_->second(index).empty())
        return Reply(h.file, kSrcDataFail, {});
      served_->fetch_add(1);
      return Reply(h.file, kSrcReturnData, stream_->second(index));
    }
    case kSrcByeRequest:
      // Bye closes the connection without an answer.
      return false;
    default:
      return true; // the alive notice and anything new: nothing to answer
    }
  }

  StreamSourceServer* server_;
  int fd_;
  int stop_fd_;
  std::atomic<uint64_t>* served_;
  std::vector<uint8_t> in_;
  bool head_sent_ = false;
  std::shared_ptr<const StreamPacketizer> stream_;
};

} // namespace

StreamSourceServer::StreamSourceServer(std::string root) : root_(std::move(root)) {
  // Created here rather than in Open so that Stop and the destructor have a descriptor to use even
  // when Open failed.
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Stop comes first so that connection threads blocked in poll return, and Reap can then join all
// of them.
StreamSourceServer::~StreamSourceServer() {
  Stop();
  Reap(/*all=*/true);
  if (listen_fd_ >= 0)
    close(listen_fd_);
  if (signal_fd_ >= 0)
    close(signal_fd_);
  close(stop_fd_);
}

bool StreamSourceServer::Open(const SocketAddress& listen_at, std::string* error) {
  real_root_ = RealPath(root_);
  if (real_root_.empty()) {
    *error = "no folder " + root_;
    return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(listen_at.ip());
  addr.sin_port = htons(listen_at.port());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      listen(listen_fd_, 64) < 0) {
    *error = "cannot listen on " + listen_at.ToString() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

SocketAddress StreamSourceServer::local_address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  // After Open with port 0, this reports the port the kernel chose.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return SocketAddress(ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port));
}

bool StreamSourceServer::WatchSignals(std::string* error) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // signalfd receives only blocked signals; threads started later inherit this mask, which is why
  // it must come before them.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 ||
      (signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC)) < 0) {
    *error = "cannot watch signals";
    return false;
  }
  return true;
}

int StreamSourceServer::Run() {
  int signal_number = 0;
  for (;;) {
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    // The one-second timeout lets finished workers be reaped even when no connection arrives; any
    // poll error other than EINTR ends the loop.
    if (poll(fds, signal_fd_ >= 0 ? 3 : 2, 1000) < 0 && errno != EINTR)
      break;
    if (fds[1].revents & POLLIN)
      break;
    if (signal_fd_ >= 0 && (fds[2].revents & POLLIN)) {
      signalfd_siginfo info{};
      // A short read still stops the server, but Run then returns 0.
      if (read(signal_fd_, &info, sizeof(info)) == sizeof(info))
        signal_number = static_cast<int>(info.ssi_signo);
      break;
    }
    Reap(/*all=*/false);
    if ((fds[0].revents & POLLIN) == 0)
      continue;
    // A failed accept is skipped and the loop goes on.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    // The thread keeps w, whose unique_ptr stays in workers_ until Reap has joined the thread, so
    // the pointer outlives the lambda.
    w->thread = std::thread([this, fd, w] {
      SourceConnection(this, fd, stop_fd_, &chunks_served_).Run();
      // Set after the connection has closed its socket; Reap(false) joins only threads past this
      // point.
      w->done = true;
    });
    workers_.push_back(std::move(worker));
  }
  // The same eventfd write wakes every connection thread, so the final Reap(true) can join them
  // all.
  Stop();
  Reap(/*all=*/true);
  return signal_number;
}

void StreamSourceServer::Stop() {
  const uint64_t one = 1;
  // An eventfd write fails only when the counter would overflow, and by then it is already
  // readable.
  if (write(stop_fd_, &one, sizeof(one)) < 0) {
    // Already signalled past the counter's limit: stopping anyway.
  }
}

// With all, it blocks until every connection ends; without it, only finished threads are joined
// and dropped.
void StreamSourceServer::Reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || (*it)->done) {
      if ((*it)->thread.joinable())
        (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string StreamSourceServer::Resolve(const std::string& path) const {
  if (path.empty() || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    return "";
  size_t at = 0;
  // Checks each part between slashes, the last included; "a/../b" is refused at its middle part,
  // while "..x" does not equal ".." and passes.
  while (at <= path.size()) {
    const size_t next = std::min(path.find('/', at), path.size());
    if (path.compare(at, next - at, "..") == 0)
      return "";
    at = next + 1;
  }
  // Links are resolved too, so one that points outside the folder fails the prefix check; the
  // trailing "/" keeps a sibling such as /srv/media2 from matching /srv/media.
  const std::string real = RealPath(real_root_ + "/" + path);
  if (real.empty() || real.compare(0, real_root_.size() + 1, real_root_ + "/") != 0)
    return "";
  return real;
}

std::shared_ptr<const StreamPacketizer> StreamSourceServer::Load(const std::string& path) {
  const std::string file = Resolve(path);
  if (file.empty()) {
    LOG(LS_WARNING) << "refused path " << path;
    return nullptr;
  }
  // The lock is held through Build, so concurrent first requests for one file packetize it once,
  // while requests for other files wait meanwhile.
  std::lock_guard<std::mutex> lock(files_mutex_);
  auto it = files_.find(file);
  if (it != files_.end())
    return it->second;
  std::string error;
  std::shared_ptr<const StreamPacketizer> built = StreamPacketizer::Build(file, &error);
  // Failures are not cached, so each later request tries again.
  if (built == nullptr) {
    LOG(LS_WARNING) << "cannot serve " << path << ": " << error;
    return nullptr;
  }
  LOG(LS_INFO) << "packetized " << path << ": " << built->chunk_count() << " seconds";
  files_[file] = built;
  return built;
}

} // namespace vod::servers
