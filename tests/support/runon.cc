/*
 * Runs a function on an engine thread and blocks until it finishes: a message carrying a pointer
 * to a Call on the caller's stack is posted to the thread. Runner runs the function there and sets
 * done under the Call's mutex. The Call stays valid because the caller waits for done before
 * returning.
 */
#include "tests/support/runon.h"

#include <condition_variable>
#include <mutex>

#include "engine/base/messagehandler.h"
#include "engine/base/thread.h"

namespace vod::test {
namespace {

struct Call {
  const std::function<void()>* fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

class Runner : public MessageHandler {
public:
  void OnMessage(Message* msg) override {
    auto* call = static_cast<TypedMessageData<Call*>*>(msg->data.get())->data();
    (*call->fn)();
    std::lock_guard<std::mutex> lock(call->mutex);
    call->done = true;
    call->cv.notify_all();
  }
};

} // namespace

void RunOn(Thread* thread, const std::function<void()>& fn) {
  // Running directly avoids waiting on a loop that is the caller itself or is not running.
  if (thread == nullptr || thread->IsCurrent() || !thread->started()) {
    fn();
    return;
  }
  static Runner runner;
  Call call;
  call.fn = &fn;
  thread->Post(&runner, 0, std::make_unique<TypedMessageData<Call*>>(&call));
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cv.wait(lock, [&] { return call.done; });
}

} // namespace vod::test
