// An OS thread running a MessageQueue loop. Every engine module lives on one.
#pragma once

#include <atomic>
#include <thread>

#include "engine/base/messagequeue.h"

namespace vod {

enum ThreadPriority {
  PRIORITY_NORMAL = 0,
  PRIORITY_IDLE = 1, // SCHED_IDLE on this platform
};

class Thread : public MessageQueue {
public:
  // `ss` as for MessageQueue (null: own a PhysicalSocketServer).
  explicit Thread(SocketServer* ss = nullptr);
  // Quits and joins the OS thread (whatever Stop did before), clears the
  // queue's messages, then the MessageQueue destruction. Never from the
  // thread itself.
  ~Thread() override;

  // The Thread of the calling OS thread (its thread-local slot), or null.
  static Thread* Current();
  // True on the OS thread whose slot holds this Thread.
  bool IsCurrent() const;

  // Takes effect at the next Start.
  void SetPriority(ThreadPriority priority) { priority_ = priority; }
  ThreadPriority priority() const { return priority_; }

  // Starts the OS thread: it makes this Thread current for itself, applies
  // the priority and calls Run. False when it is running and not quitting,
  // or when the OS refuses a thread (the Thread then stays idle and Stop
  // returns at once). A quitting thread is first waited for. Any thread but
  // the thread itself.
  virtual bool Start();
  // Returns at once when already quitting. Otherwise Quit, then wait without
  // a time limit for the OS thread to end. Any thread but the thread itself
  // (from itself it only quits).
  virtual void Stop();
  // The thread's body: ProcessMessages until quitting. Runs on the thread.
  virtual void Run();

  // Get + Dispatch for `cms` ms (-1: until quitting). False as soon as Get
  // returns false (quitting), true when the time is up. Owning thread.
  bool ProcessMessages(int cms);

  // True between a successful Start and the join that ends it.
  bool started() const { return started_; }

private:
  // Joins the OS thread unless called from it.
  void Join();

  ThreadPriority priority_ = PRIORITY_NORMAL;
  std::atomic<bool> started_{false};
  std::thread thread_;
};

} // namespace vod
