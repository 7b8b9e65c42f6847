/*
 * Keeps a thread-local slot per OS thread that points at its Thread, plus a process-wide singleton
 * that owns Threads made for OS threads not started by a Thread. Each slot is touched only by its
 * own thread, so it needs no lock. The map of wrapped Threads is shared and guarded by mutex_.
 * Instance creates the singleton lazily under g_instance_mutex, and Destroy removes it under the
 * same lock.
 */
#include "engine/base/threadmanager.h"

#include <mutex>

#include "engine/base/thread.h"

namespace vod {
namespace {

// The thread-local slot: the Thread of the calling OS thread.
thread_local Thread* t_current = nullptr;

std::mutex g_instance_mutex;
ThreadManager* g_instance = nullptr; // guarded by g_instance_mutex

} // namespace

ThreadManager* ThreadManager::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr)
    g_instance = new ThreadManager(); // owned by the static; freed in Destroy
  return g_instance;
}

void ThreadManager::Destroy() {
  ThreadManager* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    doomed = g_instance;
    g_instance = nullptr;
  }
  // Deleted after the lock is released, so the destructor and the wrapped Threads it frees never
  // run while g_instance_mutex is held.
  delete doomed;
}

ThreadManager::~ThreadManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = wrapped_.find(std::this_thread::get_id());
  // Only the destroying thread's slot can be cleared here; it is cleared so it does not point at a
  // Thread that the map is about to delete.
  if (it != wrapped_.end() && t_current == it->second.get())
    t_current = nullptr;
}

Thread* ThreadManager::CurrentThread() {
  return t_current;
}

void ThreadManager::SetCurrent(Thread* thread) {
  t_current = thread;
}

Thread* ThreadManager::WrapCurrentThread() {
  if (t_current != nullptr)
    return t_current;
  auto thread = std::make_unique<Thread>();
  t_current = thread.get();
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by OS thread id so that UnwrapCurrentThread on the same thread finds it.
  wrapped_[std::this_thread::get_id()] = std::move(thread);
  return t_current;
}

void ThreadManager::UnwrapCurrentThread() {
  // Cleared even when the Thread was not wrapped here.
  t_current = nullptr;
  std::unique_ptr<Thread> doomed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = wrapped_.find(std::this_thread::get_id());
    if (it == wrapped_.end())
      return;
    // Moved out so that the Thread is destroyed at the end of the function, after mutex_ is
    // released.
    doomed = std::move(it->second);
    wrapped_.erase(it);
  }
}

} // namespace vod
