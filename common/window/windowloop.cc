/*
 * A single loop thread waits in poll on an eventfd for wake-ups and, once WatchSignals has run, on
 * a signalfd, then runs signal handlers, posted tasks and due timers in that order on each pass.
 * PostTask and Quit write to the eventfd so a sleeping poll returns at once, and RunOnce sizes its
 * sleep from the task queue and the nearest timer. Timers sit in a map keyed by owner and id that
 * only the loop thread touches, while tasks sit in a mutex-guarded deque. Quit is checked before
 * waiting, after each task and at the end of a pass.
 */
#include "common/window/windowloop.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace vod {

WindowLoop::WindowLoop() {
  // Non-blocking, so Wake and DrainWake never stall; the counter merges any number of wake-ups
  // into one readable state.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WindowLoop::~WindowLoop() {
  if (wake_fd_ >= 0)
    close(wake_fd_);
  if (signal_fd_ >= 0)
    close(signal_fd_);
}

bool WindowLoop::BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals)
    sigaddset(&set, s);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool WindowLoop::WatchSignals(std::initializer_list<int> signals,
                              std::function<void(int)> handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals)
    sigaddset(&set, s);
  // With signal_fd_ still -1 this creates a descriptor; on later calls signalfd changes the mask
  // of the existing one and returns it, so a new watch replaces the old mask instead of adding a
  // second descriptor.
  const int fd = signalfd(signal_fd_, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0)
    return false;
  signal_fd_ = fd;
  signal_handler_ = std::move(handler);
  return true;
}

void WindowLoop::SetTimer(const void* owner, uint32_t id, int interval_ms,
                          std::function<void()> fn) {
  Timer t;
  // An interval of 0 or below becomes 1 ms, so a timer cannot come due again without time passing.
  t.interval_ms = interval_ms < 1 ? 1 : interval_ms;
  t.due = Clock::now() + std::chrono::milliseconds(t.interval_ms);
  t.fn = std::move(fn);
  // Assigning over an existing key replaces the whole Timer, which is how a second SetTimer
  // restarts it with a fresh due time.
  timers_[{owner, id}] = std::move(t);
}

void WindowLoop::KillTimer(const void* owner, uint32_t id) {
  timers_.erase({owner, id});
}

void WindowLoop::KillTimers(const void* owner) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->first.first == owner) {
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WindowLoop::PostTask(const void* owner, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.emplace_back(owner, std::move(fn));
  }
  Wake();
}

void WindowLoop::ClearTasks(const void* owner) {
  // Destroy the dropped callbacks outside the lock: their captures may post.
  std::deque<std::pair<const void*, std::function<void()>>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->first == owner) {
        dropped.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void WindowLoop::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  Wake();
}

void WindowLoop::Run() {
  // A pass ends early when a task, signal or timer needs it; the one-hour cap only bounds a wait
  // with nothing scheduled.
  while (RunOnce(std::chrono::hours(1))) {
  }
}

bool WindowLoop::RunOnce(std::chrono::milliseconds max_wait) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_)
      return false;
  }
  const auto now = Clock::now();
  int wait = WaitMs(now);
  const auto cap = static_cast<int>(max_wait.count());
  // WaitMs gives -1 when nothing is queued and no timer exists; that, or anything longer than the
  // cap, becomes the cap (3,600,000 ms from Run).
  if (wait < 0 || wait > cap)
    wait = cap;
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
  const nfds_t count = signal_fd_ >= 0 ? 2 : 1;
  const int rc = poll(fds, count, wait);
  // EINTR is treated like a timeout and the pass goes on; any other poll error ends Run as if Quit
  // had been called.
  if (rc < 0 && errno != EINTR)
    return false;
  if (rc > 0 && (fds[0].revents & POLLIN) != 0)
    DrainWake();
  if (rc > 0 && count == 2 && (fds[1].revents & POLLIN) != 0)
    RunSignals();
  RunTasks();
  RunTimers();
  // Rechecked so a Quit issued by a callback during this pass stops Run without another wait.
  std::lock_guard<std::mutex> lock(mutex_);
  return !quit_;
}

int WindowLoop::WaitMs(Clock::time_point now) const {
  {
    // Something queued: do not sleep at all.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tasks_.empty() || quit_)
      return 0;
  }
  int best = -1;
  for (const auto& [key, t] : timers_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
    // duration_cast truncates, so 2.7 ms left becomes 2; adding 1 gives 3 and poll wakes at or
    // after the due time instead of just before it and spinning.
    const int ms = left <= 0 ? 0 : static_cast<int>(left + 1);
    if (best < 0 || ms < best)
      best = ms;
  }
  return best;
}

void WindowLoop::Wake() {
  const uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void WindowLoop::DrainWake() {
  uint64_t value = 0;
  // Without EFD_SEMAPHORE one read resets the counter to zero, however many Wake calls came.
  while (read(wake_fd_, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
}

void WindowLoop::RunSignals() {
  signalfd_siginfo info{};
  while (true) {
    // Reads until the non-blocking descriptor is empty; EAGAIN gives a short read and ends the
    // loop.
    const ssize_t n = read(signal_fd_, &info, sizeof(info));
    if (n < 0 && errno == EINTR)
      continue;
    if (n != static_cast<ssize_t>(sizeof(info)))
      return;
    if (signal_handler_)
      signal_handler_(static_cast<int>(info.ssi_signo));
  }
}

void WindowLoop::RunTasks() {
  // Only the tasks queued so far: a task that posts another does not starve
  // the timers.
  std::deque<std::pair<const void*, std::function<void()>>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(tasks_);
  }
  while (!batch.empty()) {
    auto task = std::move(batch.front());
    batch.pop_front();
    task.second();
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) {
      // The rest stay queued (in order) and are dropped with the loop.
      while (!batch.empty()) {
        // Moving from the back to the front keeps the order ahead of newer posts: batch [B, C] and
        // tasks_ [D] become [B, C, D].
        tasks_.push_front(std::move(batch.back()));
        batch.pop_back();
      }
      return;
    }
  }
}

void WindowLoop::RunTimers() {
  const auto now = Clock::now();
  std::vector<TimerKey> due;
  for (const auto& [key, t] : timers_) {
    if (t.due <= now)
      due.push_back(key);
  }
  for (const TimerKey& key : due) {
    auto it = timers_.find(key);
    // Collected keys are looked up again because a callback run earlier in this pass may have
    // erased or restarted a timer.
    if (it == timers_.end() || it->second.due > now)
      continue; // killed or restarted by an earlier callback
    // The next due time counts from now, not from the old due time, so a timer that ran 30 ms late
    // does not fire in a burst to catch up.
    it->second.due = now + std::chrono::milliseconds(it->second.interval_ms);
    // A copy: the callback may kill or replace its own timer.
    auto fn = it->second.fn;
    fn();
  }
}

} // namespace vod
