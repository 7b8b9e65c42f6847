/*
 * Runs blocking UDT connects one at a time on a worker thread of its own. Queue appends a
 * terminal, with the bytes to send after connecting, under mutex_ and posts kMsgConnect. RunFirst
 * pops the front and marks it as running_target_, so HasWork and FirstBytesFor still see it during
 * the connect; afterwards it calls connected_ or failed_, or requeues the work after a timeout
 * inside retry_window_ms_. A target key already queued or running is refused; Start must precede
 * Queue, and Stop ends the thread and drops pending work.
 */
#include "engine/udtsrv/connectwork.h"

#include <cstdio>
#include <netinet/in.h>
#include <udt/udt.h>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/platform/ticks.h"

namespace vod {

CConnectWork::CConnectWork(ConnectedFn connected, FailedFn failed, SocketFactory make_socket)
    : connected_(std::move(connected)), failed_(std::move(failed)),
      make_socket_(std::move(make_socket)) {}

CConnectWork::~CConnectWork() {
  Stop();
}

bool CConnectWork::Start() {
  // A second Start while the thread runs does nothing and returns true.
  if (thread_ && thread_->started())
    return true;
  stopping_ = false;
  thread_ = std::make_unique<Thread>();
  if (!thread_->Start()) {
    thread_.reset();
    return false;
  }
  return true;
}

void CConnectWork::Stop() {
  // Set first, so a RunFirst in progress neither retries nor posts again.
  stopping_ = true;
  if (thread_) {
    thread_->Clear(this);
    thread_->Stop();
    // Clearing both before and after Stop also removes a post made while the thread was stopping.
    thread_->Clear(this);
    thread_.reset();
  }
  std::deque<Work> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pending works are swapped out under the lock and destroyed when dropped leaves scope.
    dropped.swap(works_);
  }
  // Terminals close their sockets as they go.
}

bool CConnectWork::Queue(std::unique_ptr<UDTTerminal> terminal, std::vector<uint8_t> first_bytes) {
  // On refusal the terminal is destroyed with the argument.
  if (!terminal || !thread_ || stopping_)
    return false;
  Work work;
  work.target_text = terminal->key();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One work per target key: a target running or queued is refused, and this terminal and its
    // first bytes are dropped.
    if (running_target_ == work.target_text)
      return false;
    for (const Work& w : works_) {
      if (w.target_text == work.target_text)
        return false;
    }
    work.terminal = std::move(terminal);
    work.first_bytes = std::move(first_bytes);
    // A retry keeps this tick, so the retry window counts from the first Queue, not from the
    // latest attempt.
    work.queued_tick = Time();
    works_.push_back(std::move(work));
  }
  // One post per added work; RunFirst returns early if the queue is already empty.
  thread_->Post(this, kMsgConnect);
  return true;
}

bool CConnectWork::HasWork(const SocketAddress& target) const {
  const std::string key = UDTTerminal::KeyOf(target);
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_target_ == key)
    return true;
  for (const Work& w : works_) {
    if (w.target_text == key)
      return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> CConnectWork::FirstBytesFor(const SocketAddress& target) const {
  const std::string key = UDTTerminal::KeyOf(target);
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller keeps the bytes after the work ends.
  if (running_target_ == key)
    return running_bytes_;
  for (const Work& w : works_) {
    if (w.target_text == key)
      return w.first_bytes;
  }
  return std::nullopt;
}

size_t CConnectWork::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return works_.size() + (running_target_ ? 1 : 0);
}

void CConnectWork::OnMessage(Message* msg) {
  if (msg->message_id == kMsgConnect)
    RunFirst();
}

void CConnectWork::RunFirst() {
  if (stopping_)
    return;
  Work work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (works_.empty())
      return;
    work = std::move(works_.front());
    works_.pop_front();
    running_target_ = work.target_text;
    // Marked before unlocking, so Queue refuses and HasWork reports the target during the blocking
    // connect.
    running_bytes_ = work.first_bytes;
  }
  std::string error_text;
  const int code = Connect(work.terminal.get(), &error_text);
  bool retry = false;
  if (code == 0) {
    std::printf("connect to %s successfully\n", work.target_text.c_str());
    std::fflush(stdout);
  } else {
    LOG(LS_ERROR) << "connect to " << work.target_text << " " << error_text;
    work.terminal->set_connect_timed_out(code == kUdtErrTimeout);
    // Only a timeout on a still-bound terminal within the window retries; if the window were 5000
    // ms, a timeout 6000 ms after queueing would report failure.
    retry = code == kUdtErrTimeout && work.terminal->bound() &&
            TimeSince(work.queued_tick) <= retry_window_ms_ && !stopping_;
  }
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_target_.reset();
    running_bytes_.clear();
    if (retry) {
      // A UDT socket cannot connect again once a connect has failed: the
      // next attempt starts from a fresh socket on the same port.
      work.terminal->CloseSocket();
      // Requeued at the back, behind the other targets.
      works_.push_back(std::move(work));
    }
    more = !works_.empty();
  }
  // Callbacks run after the lock is released and running_target_ is cleared, so they may call
  // Queue for the same target without deadlock.
  if (code == 0)
    connected_(std::move(work.terminal), std::move(work.first_bytes));
  else if (!retry)
    failed_(work.target_text);
  // Requeued retries and works left behind are picked up by this post.
  if (more && !stopping_)
    thread_->Post(this, kMsgConnect);
}

int CConnectWork::Connect(UDTTerminal* terminal, std::string* error_text) {
  // A terminal without a socket gets one from the factory first; if it still has none, the connect
  // fails with no socket.
  if (terminal->pending() && make_socket_)
    make_socket_(terminal);
  const SocketAddress& target = terminal->peer();
  // A target with any-address or port 0 fails before UDT is touched, with -1 instead of a UDT
  // error code.
  if (target.IsAnyIP() || target.port() == 0) {
    LOG(LS_ERROR) << "incorrect server/peer address. " << terminal->key();
    *error_text = "incorrect server/peer address.";
    return -1;
  }
  if (terminal->pending()) {
    *error_text = "no socket";
    return -1;
  }
  sockaddr_in addr{};
  target.ToSockAddr(&addr);
  // Blocks only this worker thread, so a slow target delays the targets queued behind it.
  if (UDT::connect(terminal->socket(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) ==
      UDT::ERROR) {
    *error_text = UDT::getlasterror_desc();
    return UDT::getlasterror_code();
  }
  // The connect blocked; the connection itself is served without blocking.
  const bool no = false;
  // Only the receive side is switched to non-blocking; the send option is left as it was.
  UDT::setsockopt(terminal->socket(), 0, UDT_RCVSYN, &no, sizeof(no));
  return 0;
}

} // namespace vod
