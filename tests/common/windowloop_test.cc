/*
 * Tests WindowLoop on its own, without windows. Timers are keyed by owner and id, repeat, and can
 * be killed from their own callbacks. Tasks posted from another thread run in order on the thread
 * that calls Run, and ClearTasks drops only one owner's tasks. A Quit before Run takes effect, and
 * blocked signals are delivered through the loop.
 */
#include "common/window/windowloop.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <vector>

namespace vod {
namespace {

TEST(WindowLoop, TimersRepeatUntilKilledEvenFromTheirOwnCallback) {
  WindowLoop loop;
  const int owner = 0;
  int a = 0;
  int b = 0;
  // Timer 2 keeps the loop running to five firings, so a staying at 3 proves the kill made inside
  // timer 1's own callback stopped it.
  loop.SetTimer(&owner, 1, 1, [&] {
    if (++a == 3)
      loop.KillTimer(&owner, 1);
  });
  loop.SetTimer(&owner, 2, 1, [&] {
    if (++b == 5)
      loop.Quit();
  });
  loop.Run();
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 5);
}

TEST(WindowLoop, SameTimerIdOfAnotherOwnerIsAnotherTimer) {
  WindowLoop loop;
  // Two distinct objects, so their addresses are two owners even though both use timer id 1.
  const int frame = 0;
  const int view = 0;
  std::vector<char> fired;
  loop.SetTimer(&frame, 1, 1, [&] {
    fired.push_back('f');
    loop.KillTimers(&frame);
  });
  loop.SetTimer(&view, 1, 1, [&] {
    fired.push_back('v');
    loop.KillTimer(&view, 1);
    loop.Quit();
  });
  loop.Run();
  // Sorted because the order in which the two timers fire is not fixed.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<char>{'f', 'v'}));
}

TEST(WindowLoop, TasksFromOtherThreadsRunInOrderOnTheLoopThread) {
  WindowLoop loop;
  const int keep = 0;
  const int drop = 0;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.PostTask(&keep, [&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
      loop.PostTask(&drop, [&] { order.push_back(-1); });
    }
    // ClearTasks removes only the tasks of the owner drop, so only the keep tasks remain.
    loop.ClearTasks(&drop);
    loop.PostTask(&keep, [&] { loop.Quit(); });
  });
  // Every task is queued before Run starts, and the Quit task comes last, so all 100 run first.
  poster.join();
  loop.Run();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[i], i);
  for (auto id : threads)
    EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(WindowLoop, QuitBeforeRunEndsItAtOnce) {
  WindowLoop loop;
  loop.Quit();
  loop.Run();
  // After the quit, RunOnce also reports false.
  EXPECT_FALSE(loop.RunOnce(std::chrono::milliseconds(0)));
}

TEST(WindowLoop, WatchedSignalRunsOnTheLoop) {
  WindowLoop loop;
  // The signal is blocked first, so it stays pending for the loop instead of taking its default
  // action, which for SIGUSR1 ends the process.
  ASSERT_TRUE(WindowLoop::BlockSignals({SIGUSR1}));
  int got = 0;
  ASSERT_TRUE(loop.WatchSignals({SIGUSR1}, [&](int s) {
    got = s;
    loop.Quit();
  }));
  pthread_kill(pthread_self(), SIGUSR1);
  loop.Run();
  EXPECT_EQ(got, SIGUSR1);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGUSR1)); // consumed, not left to fire later
}

} // namespace
} // namespace vod
