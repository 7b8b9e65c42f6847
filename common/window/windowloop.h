// The message loop of a program that owns windows (the host, the updater): one
// thread waits here for timers, tasks posted by other threads (window messages
// that arrived on a window's socket) and termination signals, and runs them one
// at a time, the way a UI thread runs its window procedures.
//
// Invariants: timers_ and the callbacks they hold are touched only on the loop
// thread; tasks_ is guarded by mutex_ and drained on the loop thread, in post
// order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

namespace vod {

class WindowLoop {
public:
  using Clock = std::chrono::steady_clock;

  // Creates the wake-up descriptor. The loop thread is the one that calls Run.
  WindowLoop();
  // Closes the descriptors; queued tasks are dropped without running. Loop
  // thread, once Run has returned (or was never called).
  ~WindowLoop();
  WindowLoop(const WindowLoop&) = delete;
  WindowLoop& operator=(const WindowLoop&) = delete;

  // Blocks `signals` in the calling thread. Call it in main before any other
  // thread exists, so that every thread inherits the mask and the signals are
  // only ever taken through WatchSignals. False when the mask cannot be set.
  static bool BlockSignals(std::initializer_list<int> signals);

  // From now on each of `signals` (blocked beforehand with BlockSignals) runs
  // `handler` on the loop thread. Replaces an earlier watch. Loop thread.
  // False when the signal descriptor cannot be created.
  bool WatchSignals(std::initializer_list<int> signals, std::function<void(int)> handler);

  // Starts or restarts timer (`owner`, `id`): `fn` runs on the loop thread every
  // `interval_ms` (at least 1), first `interval_ms` from now. `owner` only names
  // the timer (a window's this, as SetTimer takes a window). Loop thread.
  void SetTimer(const void* owner, uint32_t id, int interval_ms, std::function<void()> fn);
  // Stops the timer; a timer that is not set is ignored. Loop thread, also from
  // inside a timer callback.
  void KillTimer(const void* owner, uint32_t id);
  // Stops every timer of `owner`. Loop thread.
  void KillTimers(const void* owner);

  // Queues `fn` to run on the loop thread after the tasks queued before it.
  // Any thread. Tasks still queued when the loop quits never run.
  void PostTask(const void* owner, std::function<void()> fn);
  // Drops every queued task of `owner` (a running task is not affected). Any
  // thread.
  void ClearTasks(const void* owner);

  // Runs timers, tasks and signal handlers until Quit (at once when Quit came
  // first, as a quit message posted before the loop starts). Loop thread.
  void Run();
  // Runs what is due, waiting at most `max_wait` for something to become due.
  // Returns false once Quit was called. Loop thread (tests step the loop).
  bool RunOnce(std::chrono::milliseconds max_wait);
  // Makes Run return after the callback in progress; final. Any thread.
  void Quit();

private:
  struct Timer {
    int interval_ms = 0;
    Clock::time_point due;
    std::function<void()> fn;
  };
  using TimerKey = std::pair<const void*, uint32_t>;

  int WaitMs(Clock::time_point now) const;
  void Wake();
  void DrainWake();
  void RunSignals();
  void RunTimers();
  void RunTasks();

  int wake_fd_ = -1;
  int signal_fd_ = -1;
  std::function<void(int)> signal_handler_;
  std::map<TimerKey, Timer> timers_;

  mutable std::mutex mutex_;
  std::deque<std::pair<const void*, std::function<void()>>> tasks_; // guarded by mutex_
  bool quit_ = false;                                               // guarded by mutex_
};

} // namespace vod
