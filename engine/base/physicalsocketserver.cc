#include "engine/base/physicalsocketserver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/base/logging.h"
#include "engine/base/physicalsocket.h"
#include "engine/platform/ticks.h"

namespace vod {

// The wake-up: an eventfd that any thread may bump; polling it ends a Wait.
class PhysicalSocketServer::Signaller : public Dispatcher {
public:
  explicit Signaller(PhysicalSocketServer* server) : server_(server) {
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
      LOG_ERRNO(LS_ERROR) << "eventfd";
  }
  ~Signaller() override {
    if (fd_ >= 0)
      close(fd_);
  }

  void Signal() {
    if (fd_ < 0)
      return;
    // One write until the loop has consumed it: posts in a burst then cost
    // no system call each.
    if (pending_.exchange(true))
      return;
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd_, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is saturated, which still wakes the poll.
  }

  int GetDescriptor() override { return fd_; }
  short GetPollEvents() override { return POLLIN; }
  void OnPollResult(short /*revents*/) override {
    uint64_t value = 0;
    ssize_t n;
    do {
      n = read(fd_, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
    // Cleared after the read: a Signal in between skipped its write, but its
    // post is seen anyway, because this Wait now ends and the queue is read.
    pending_.store(false);
    server_->keep_waiting_ = false;
  }
  bool IsSignaller() const override { return true; }

private:
  PhysicalSocketServer* server_;
  int fd_ = -1;
  std::atomic<bool> pending_{false}; // a write is in the eventfd, unread
};

PhysicalSocketServer::PhysicalSocketServer() : signaller_(std::make_unique<Signaller>(this)) {
  Add(signaller_.get());
}

PhysicalSocketServer::~PhysicalSocketServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  dispatchers_.clear();
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::CreateAsyncSocket(int type) {
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    LOG(LS_ERROR) << "CreateAsyncSocket: unsupported socket type " << type;
    return nullptr;
  }
  auto socket = std::make_unique<PhysicalSocket>(this, type, -1);
  if (!socket->Create()) {
    LOG_ERRNO_EX(LS_ERROR, socket->GetError()) << "socket";
    return nullptr;
  }
  return socket;
}

void PhysicalSocketServer::WakeUp() {
  signaller_->Signal();
}

uint64_t PhysicalSocketServer::Add(Dispatcher* dispatcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t key = next_key_++;
  dispatchers_.emplace(key, dispatcher);
  return key;
}

void PhysicalSocketServer::Remove(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  dispatchers_.erase(key);
}

bool PhysicalSocketServer::IsRegistered(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatchers_.count(key) != 0;
}

size_t PhysicalSocketServer::DispatcherCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatchers_.size();
}

bool PhysicalSocketServer::Wait(int cms, bool process_io) {
  const uint32_t start = Time();
  keep_waiting_ = true;
  while (true) {
    int remaining = kForever;
    if (cms != kForever)
      remaining = std::max(0, cms - static_cast<int>(TimeSince(start)));
    if (!PollOnce(remaining, process_io))
      return false;
    if (!keep_waiting_)
      return true;
    if (cms != kForever && TimeSince(start) >= cms)
      return true;
  }
}

bool PhysicalSocketServer::PollOnce(int cms, bool process_io) {
  // A snapshot: handlers may add or remove dispatchers while we dispatch.
  std::vector<pollfd> fds;
  std::vector<uint64_t> keys;
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fds.reserve(dispatchers_.size());
    keys.reserve(dispatchers_.size());
    ids.reserve(dispatchers_.size());
    for (const auto& [key, dispatcher] : dispatchers_) {
      if (!process_io && !dispatcher->IsSignaller())
        continue;
      const int fd = dispatcher->GetDescriptor();
      const short events = fd < 0 ? 0 : dispatcher->GetPollEvents();
      if (events == 0)
        continue;
      fds.push_back({fd, events, 0});
      keys.push_back(key);
      ids.push_back(dispatcher->GetDispatchId());
    }
  }
  const int n = poll(fds.data(), fds.size(), cms);
  if (n < 0) {
    if (errno == EINTR)
      return true; // the caller recomputes the time left
    LOG_ERRNO(LS_ERROR) << "poll";
    return false;
  }
  if (n == 0)
    return true;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0)
      continue;
    Dispatcher* dispatcher = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = dispatchers_.find(keys[i]);
      if (it == dispatchers_.end())
        continue; // destroyed by an earlier callback of this round
      dispatcher = it->second;
    }
    if (dispatcher->GetDispatchId() != ids[i])
      continue; // closed or reopened by an earlier callback: stale result
    dispatcher->OnPollResult(fds[i].revents);
  }
  return true;
}

} // namespace vod
