/*
 * Runs a WindowLoop on a thread of its own, started in the constructor and joined in the
 * destructor. Post hands work to that thread, and RunSync waits until a posted task has finished.
 */
#include "plugins/core/messengerloop.h"

#include <csignal>
#include <future>
#include <pthread.h>

namespace vod {

MessengerLoop::MessengerLoop() {
  // The browser's signal handlers stay on the browser's threads: ours takes
  // none of the asynchronous ones.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // The new thread inherits this full mask, and the caller's own mask is restored right after it
  // starts.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { loop_.Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

MessengerLoop::~MessengerLoop() {
  loop_.Quit();
  if (thread_.joinable())
    thread_.join();
}

void MessengerLoop::Post(const void* owner, std::function<void()> fn) {
  loop_.PostTask(owner, std::move(fn));
}

void MessengerLoop::RunSync(const std::function<void()>& fn) {
  // Posting and then waiting from the loop thread itself would never return, so the function runs
  // inline.
  if (IsLoopThread()) {
    fn();
    return;
  }
  // The task holds its own reference to the promise, and `fn` is captured by reference because
  // this caller waits until it has run.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  loop_.PostTask(this, [&fn, done] {
    fn();
    done->set_value();
  });
  finished.wait();
}

bool MessengerLoop::IsLoopThread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

} // namespace vod
