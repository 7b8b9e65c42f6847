// The loop thread of a plug-in module. A browser's own UI loop is not ours to
// run timers on, so each module keeps one thread of its own that plays the
// part of the UI thread the messengers were written for: every messenger of
// the module, its timers and its host starts run here, one at a time (so two
// messengers never start two hosts side by side).
//
// Invariants: the thread runs from construction to destruction; work posted
// after destruction began never runs.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/window/windowloop.h"

namespace vod {

class MessengerLoop {
public:
  // Starts the loop thread. Any thread.
  MessengerLoop();
  // Stops the loop after the task in progress and joins the thread; queued
  // tasks and timers are dropped. Never from the loop thread itself.
  ~MessengerLoop();
  MessengerLoop(const MessengerLoop&) = delete;
  MessengerLoop& operator=(const MessengerLoop&) = delete;

  // Queues `fn` for the loop thread, tagged with `owner` (see ClearTasks). Any
  // thread.
  void Post(const void* owner, std::function<void()> fn);
  // Runs `fn` on the loop thread and returns once it has run: at once when the
  // caller is the loop thread, otherwise after the tasks queued before it. Any
  // thread.
  void RunSync(const std::function<void()>& fn);
  // True on the loop thread.
  bool IsLoopThread() const;
  // The loop itself, for timers. Use it only from the loop thread.
  WindowLoop* loop() { return &loop_; }

private:
  WindowLoop loop_;
  std::thread thread_;
};

} // namespace vod
