// Thread start/stop semantics and the thread-local current-thread slot.
#include "engine/base/thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/base/threadmanager.h"
#include "tests/engine/base/loopfixture.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::FunctorHandler;
using test::InvokeOn;
using test::WaitUntil;

TEST(ThreadTest, CurrentIsTheRunningThreadAndNullElsewhere) {
  Thread thread;
  FunctorHandler invoker;
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(InvokeOn(&thread, &invoker, [] { return Thread::Current(); }), &thread);
  EXPECT_TRUE(InvokeOn(&thread, &invoker, [&] { return thread.IsCurrent(); }));
  EXPECT_EQ(Thread::Current(), nullptr);
  EXPECT_FALSE(thread.IsCurrent());
  thread.Stop();
}

TEST(ThreadTest, StopOnAQuittingThreadReturnsAtOnce) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  // Hold the loop inside a handler: a Stop that waited would never return.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  FunctorHandler invoker;
  thread.Post(&invoker, 0, std::make_unique<FunctorHandler::Task>([&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  thread.Quit();
  thread.Stop(); // returns although the loop is still busy
  EXPECT_TRUE(thread.IsQuitting());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  // The destructor joins whatever Stop left running.
}

TEST(ThreadTest, StopWaitsForTheLoopAndStartRunsItAgain) {
  Thread thread;
  FunctorHandler invoker;
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start()); // already running
  thread.Stop();
  EXPECT_FALSE(thread.started());
  // Posts while stopped are dropped; a new Start clears the quitting flag.
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(InvokeOn(&thread, &invoker, [] { return 7; }), 7);
  thread.Stop();
}

TEST(ThreadTest, IdlePriorityThreadRunsMessages) {
  Thread thread;
  FunctorHandler invoker;
  thread.SetPriority(PRIORITY_IDLE);
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(InvokeOn(&thread, &invoker, [] { return 3; }), 3);
  thread.Stop();
}

TEST(ThreadTest, ProcessMessagesReportsTimeUpAndQuitting) {
  Thread* thread = ThreadManager::Instance()->WrapCurrentThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Thread::Current(), thread);
  std::atomic<int> runs{0};
  FunctorHandler invoker;
  thread->Post(&invoker, 0, std::make_unique<FunctorHandler::Task>([&] { ++runs; }));
  EXPECT_TRUE(thread->ProcessMessages(20)); // time up
  EXPECT_EQ(runs.load(), 1);
  thread->Quit();
  EXPECT_FALSE(thread->ProcessMessages(-1)); // quitting
  ThreadManager::Instance()->UnwrapCurrentThread();
  EXPECT_EQ(Thread::Current(), nullptr);
}

TEST(ThreadTest, AThreadThatQuitsItselfCanBeDestroyedAndRestarted) {
  Thread thread;
  FunctorHandler invoker;
  ASSERT_TRUE(thread.Start());
  thread.Post(&invoker, 0, std::make_unique<FunctorHandler::Task>([&] { thread.Quit(); }));
  ASSERT_TRUE(WaitUntil([&] { return thread.IsQuitting(); }));
  thread.Stop(); // returns at once: already quitting
  // Start waits for the old OS thread to end before running a new one.
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(InvokeOn(&thread, &invoker, [] { return 1; }), 1);
}

} // namespace
} // namespace vod
