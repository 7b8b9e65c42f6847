// Maps OS threads to their Thread objects.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vod {

class Thread;

class ThreadManager {
public:
  // The process-wide manager, created on first use. Any thread.
  static ThreadManager* Instance();
  // Deletes the manager and any Thread it wrapped (engine shutdown). The
  // slots of threads still running are untouched. Call when no other thread
  // uses it.
  static void Destroy();

  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // The calling OS thread's slot: its Thread, or null. Any thread.
  Thread* CurrentThread();
  // Stores `thread` (not owned; may be null) in the calling thread's slot.
  void SetCurrent(Thread* thread);

  // Gives a thread that was not started by a Thread (the host's, a test's)
  // a Thread object of its own, owned by the manager, and makes it current.
  // Returns the existing one when the slot is already set. Calling thread.
  Thread* WrapCurrentThread();
  // Clears the slot and deletes the Thread that WrapCurrentThread created for
  // this OS thread (a Thread not wrapped here is only unset). Calling thread.
  void UnwrapCurrentThread();

private:
  ThreadManager() = default;
  ~ThreadManager();

  std::mutex mutex_;
  // Threads made by WrapCurrentThread, by OS thread; guarded by mutex_.
  std::map<std::thread::id, std::unique_ptr<Thread>> wrapped_;
};

} // namespace vod
