#include "engine/core/channelurl/asyncnamelookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/base/thread.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

// A lookup that answers only once released, standing in for a name server
// that does not reply.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  NameLookup Lookup(bool ok) {
    return [this, ok](const std::string&, std::vector<uint32_t>* ips) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [this] { return open; });
      ips->push_back(0x7F000001);
      return ok;
    };
  }
};

struct Answers {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<uint32_t>>> got;
  std::thread::id on;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

// The loop goes on while a name server stalls; the answer arrives as a
// message on the loop's own thread, once per running name.
TEST(AsyncNameLookupTest, AnswersComeBackToTheLoopWithoutBlockingIt) {
  Thread thread;
  thread.Start();
  Gate gate;
  Answers answers;
  std::unique_ptr<CAsyncNameLookup> lookup;
  test::RunOn(&thread, [&] {
    lookup = std::make_unique<CAsyncNameLookup>(
        &thread,
        [&](const std::string& host, const std::vector<uint32_t>& ips) {
          std::lock_guard<std::mutex> lock(answers.mutex);
          answers.got.emplace_back(host, ips);
          answers.on = std::this_thread::get_id();
        },
        gate.Lookup(true));
    EXPECT_TRUE(lookup->Start("origin.example"));
    EXPECT_TRUE(lookup->Start("origin.example")); // already running: no second lookup
    EXPECT_TRUE(lookup->IsRunning("origin.example"));
  });
  // The loop still runs other work while the lookup hangs.
  bool ran = false;
  test::RunOn(&thread, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(answers.size(), 0u);
  gate.Open();
  ASSERT_TRUE(test::WaitUntil([&] { return answers.size() == 1; }));
  test::RunOn(&thread, [&] {
    EXPECT_FALSE(lookup->IsRunning("origin.example"));
    EXPECT_EQ(answers.on, std::this_thread::get_id());
    lookup.reset();
  });
  EXPECT_EQ(answers.got[0].first, "origin.example");
  EXPECT_EQ(answers.got[0].second, std::vector<uint32_t>{0x7F000001});
  thread.Stop();
}

// A failed lookup answers with no address; an owner gone before the answer
// gets nothing (and nothing reaches a destroyed handler).
TEST(AsyncNameLookupTest, FailuresAnswerEmptyAndAGoneOwnerGetsNothing) {
  Thread thread;
  thread.Start();
  Gate failing;
  failing.Open();
  Answers answers;
  auto record = [&](const std::string& host, const std::vector<uint32_t>& ips) {
    std::lock_guard<std::mutex> lock(answers.mutex);
    answers.got.emplace_back(host, ips);
  };
  std::unique_ptr<CAsyncNameLookup> lookup;
  test::RunOn(&thread, [&] {
    lookup = std::make_unique<CAsyncNameLookup>(&thread, record, failing.Lookup(false));
    lookup->Start("nowhere.example");
  });
  ASSERT_TRUE(test::WaitUntil([&] { return answers.size() == 1; }));
  EXPECT_TRUE(answers.got[0].second.empty());

  Gate held;
  test::RunOn(&thread, [&] {
    lookup = std::make_unique<CAsyncNameLookup>(&thread, record, held.Lookup(true));
    lookup->Start("late.example");
    lookup.reset();
  });
  held.Open();
  // Give the helper its chance to answer; then the loop has nothing for us.
  for (int i = 0; i < 20; ++i)
    test::RunOn(&thread, [] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  test::RunOn(&thread, [] {});
  EXPECT_EQ(answers.size(), 1u);
  thread.Stop();
}

} // namespace
} // namespace vod
