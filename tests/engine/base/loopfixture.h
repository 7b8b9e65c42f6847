// A real Thread pumping its loop, and a way to run code on it and wait for
// the result (sockets and loop-bound objects live only there).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "engine/base/message.h"
#include "engine/base/messagehandler.h"
#include "engine/base/thread.h"

namespace vod::test {

// Runs the std::function carried by each message.
class FunctorHandler : public MessageHandler {
public:
  using Task = TypedMessageData<std::function<void()>>;
  void OnMessage(Message* msg) override { static_cast<Task*>(msg->data.get())->data()(); }
};

// Runs `f` on `thread` and returns its result. Blocks the caller.
template <class F> auto InvokeOn(Thread* thread, FunctorHandler* handler, F f) -> decltype(f()) {
  using R = decltype(f());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  std::future<R> result = task->get_future();
  thread->Post(handler, 0, std::make_unique<FunctorHandler::Task>([task] { (*task)(); }));
  return result.get();
}

class LoopFixture : public ::testing::Test {
protected:
  void SetUp() override {
    thread_ = std::make_unique<Thread>();
    ASSERT_TRUE(thread_->Start());
  }
  void TearDown() override {
    thread_->Stop();
    thread_.reset();
  }

  template <class F> auto Invoke(F f) -> decltype(f()) {
    return InvokeOn(thread_.get(), &invoker_, std::move(f));
  }

  FunctorHandler invoker_; // outlives thread_: declared first
  std::unique_ptr<Thread> thread_;
};

} // namespace vod::test
