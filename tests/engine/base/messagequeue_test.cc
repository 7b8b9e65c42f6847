// Message queue semantics: ordering, dispose, Clear, HasPending, and handler
// lifetime, on a real Thread pumping its loop or on a queue driven directly.
#include "engine/base/messagequeue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/messagequeuemanager.h"
#include "engine/base/thread.h"
#include "tests/engine/base/loopfixture.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::LoopFixture;
using test::WaitUntil;

// Records (handler tag, id) of every dispatched message; any thread may read.
class Recorder {
public:
  void Add(int tag, uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({tag, id});
  }
  std::vector<std::pair<int, uint32_t>> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t Count() { return Seen().size(); }

private:
  std::mutex mutex_;
  std::vector<std::pair<int, uint32_t>> seen_;
};

class RecordingHandler : public MessageHandler {
public:
  RecordingHandler(Recorder* recorder, int tag) : recorder_(recorder), tag_(tag) {}
  void OnMessage(Message* msg) override { recorder_->Add(tag_, msg->message_id); }

private:
  Recorder* recorder_;
  int tag_;
};

// Sets a flag when destroyed.
struct Tracked {
  explicit Tracked(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~Tracked() { destroyed_->store(true); }
  std::atomic<bool>* destroyed_;
};

struct TrackedData : MessageData {
  explicit TrackedData(std::atomic<bool>* destroyed) : tracked(destroyed) {}
  Tracked tracked;
};

// Holds the loop inside OnMessage until released.
class Gate : public MessageHandler {
public:
  void OnMessage(Message*) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

using MessageQueueTest = LoopFixture;

TEST_F(MessageQueueTest, MessagesFromOneThreadArriveInPostingOrder) {
  Recorder rec;
  RecordingHandler h(&rec, 1);
  constexpr uint32_t kCount = 500;
  for (uint32_t i = 0; i < kCount; ++i)
    thread_->Post(&h, i);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == kCount; }));
  const auto seen = rec.Seen();
  for (uint32_t i = 0; i < kCount; ++i)
    EXPECT_EQ(seen[i].second, i);
}

// Each message is posted only after the previous one was handled, so the
// receiving loop is usually asleep: a lost wake-up would stall the exchange.
TEST_F(MessageQueueTest, PingPongBetweenTwoThreadsNeverLosesAWakeUp) {
  Thread other;
  ASSERT_TRUE(other.Start());
  constexpr int kRounds = 20000;
  std::atomic<int> rounds{0};
  struct Bouncer : MessageHandler {
    Thread* peer_thread = nullptr;
    MessageHandler* peer = nullptr;
    std::atomic<int>* rounds = nullptr;
    void OnMessage(Message*) override {
      if (rounds->fetch_add(1) + 1 < kRounds)
        peer_thread->Post(peer);
    }
  } ping, pong;
  ping.peer_thread = &other;
  ping.peer = &pong;
  ping.rounds = &rounds;
  pong.peer_thread = thread_.get();
  pong.peer = &ping;
  pong.rounds = &rounds;
  thread_->Post(&ping);
  ASSERT_TRUE(WaitUntil([&] { return rounds.load() == kRounds; }, std::chrono::seconds(60)));
  other.Stop();
}

TEST_F(MessageQueueTest, DelayedMessagesArriveInTriggerOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint32_t>> posts; // (delay ms, id)
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"later first", {{100, 1}, {50, 2}}, {2, 1}},
      {"equal delays keep posting order", {{30, 1}, {30, 2}, {30, 3}}, {1, 2, 3}},
      {"zero and negative count as now", {{40, 1}, {0, 2}, {-5, 3}}, {2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RecordingHandler h(&rec, 1);
    for (const auto& [delay, id] : c.posts)
      thread_->PostDelayed(delay, &h, id);
    ASSERT_TRUE(WaitUntil([&] { return rec.Count() == c.expected.size(); }));
    std::vector<uint32_t> ids;
    for (const auto& s : rec.Seen())
      ids.push_back(s.second);
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_F(MessageQueueTest, DisposeMessagesAreDestroyedAndNeverDispatched) {
  Recorder rec;
  RecordingHandler h(&rec, 1);
  std::atomic<bool> disposed{false};
  std::atomic<bool> raw_dispose_data{false};
  thread_->Dispose(std::make_unique<Tracked>(&disposed));
  // A handler given with the dispose id is not called either.
  thread_->Post(&h, kMQIdDispose, std::make_unique<TrackedData>(&raw_dispose_data));
  thread_->Post(&h, 42);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }));
  EXPECT_TRUE(disposed.load());
  EXPECT_TRUE(raw_dispose_data.load());
  EXPECT_EQ(rec.Seen()[0].second, 42u);
}

TEST_F(MessageQueueTest, HasPendingFollowsPostDispatchAndClear) {
  Recorder rec;
  RecordingHandler h(&rec, 1);
  thread_->PostDelayed(1000, &h, 7);
  EXPECT_TRUE(thread_->HasPending(&h, 7));
  EXPECT_FALSE(thread_->HasPending(&h, 8));
  thread_->Clear(&h, 7);
  EXPECT_FALSE(thread_->HasPending(&h, 7));

  thread_->PostDelayed(10, &h, 7);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }));
  EXPECT_FALSE(thread_->HasPending(&h, 7));
}

TEST_F(MessageQueueTest, HandlerDestroyedWithQueuedMessagesIsNeverCalled) {
  Gate gate;
  Recorder rec;
  auto doomed = std::make_unique<RecordingHandler>(&rec, 1);
  RecordingHandler survivor(&rec, 2);
  thread_->Post(&gate);
  gate.WaitEntered(); // the loop is busy: everything below stays queued
  thread_->Post(doomed.get(), 1);
  thread_->PostDelayed(5, doomed.get(), 2);
  thread_->Post(&survivor, 3);
  doomed.reset();
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() >= 1; }));
  thread_->Post(&survivor, 4);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() >= 2; }));
  for (const auto& s : rec.Seen())
    EXPECT_EQ(s.first, 2);
}

TEST_F(MessageQueueTest, AnExceptionLeavingAHandlerDoesNotEndTheLoop) {
  struct Thrower : MessageHandler {
    void OnMessage(Message*) override { throw std::runtime_error("bad packet"); }
  } thrower;
  Recorder rec;
  RecordingHandler h(&rec, 1);
  thread_->Post(&thrower);
  thread_->Post(&h, 5);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }));
}

// The queue below is driven directly by the test thread (its owning thread).
TEST(MessageQueueDirect, ClearAnyRemovesPostedDelayedAndPeekedAndKeepsOthersInOrder) {
  MessageQueue q;
  Recorder rec;
  RecordingHandler a(&rec, 1);
  RecordingHandler b(&rec, 2);
  q.Post(&a, 1);
  q.Post(&b, 10);
  q.Post(&a, 2);
  q.Post(&b, 11);
  q.PostDelayed(0, &a, 3);
  q.PostDelayed(0, &b, 12);
  q.PostDelayed(10000, &a, 4);

  Message peeked;
  ASSERT_TRUE(q.Peek(&peeked, 0));
  EXPECT_EQ(peeked.handler, &a);
  EXPECT_EQ(peeked.message_id, 1u);

  q.Clear(&a, kMQIdAny);
  for (uint32_t id : {1u, 2u, 3u, 4u})
    EXPECT_FALSE(q.HasPending(&a, id)) << id;

  std::vector<uint32_t> got;
  Message msg;
  while (q.Get(&msg, 0)) {
    EXPECT_EQ(msg.handler, &b);
    got.push_back(msg.message_id);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{10, 11, 12}));
}

TEST(MessageQueueDirect, ClearOneIdKeepsTheHandlersOtherIds) {
  MessageQueue q;
  Recorder rec;
  RecordingHandler a(&rec, 1);
  q.Post(&a, 1);
  q.Post(&a, 2);
  q.PostDelayed(0, &a, 1);
  q.PostDelayed(0, &a, 3);
  q.Clear(&a, 1);
  std::vector<uint32_t> got;
  Message msg;
  while (q.Get(&msg, 0))
    got.push_back(msg.message_id);
  EXPECT_EQ(got, (std::vector<uint32_t>{2, 3}));
}

TEST(MessageQueueDirect, PeekKeepsTheMessageAndItsPayloadForTheNextGet) {
  MessageQueue q;
  Recorder rec;
  RecordingHandler a(&rec, 1);
  q.Post(&a, 5, std::make_unique<TypedMessageData<int>>(99));
  Message peeked;
  ASSERT_TRUE(q.Peek(&peeked, 0));
  EXPECT_EQ(peeked.message_id, 5u);
  EXPECT_EQ(peeked.data, nullptr);
  Message msg;
  ASSERT_TRUE(q.Get(&msg, 0));
  ASSERT_NE(msg.data, nullptr);
  EXPECT_EQ(static_cast<TypedMessageData<int>*>(msg.data.get())->data(), 99);
  EXPECT_FALSE(q.Get(&msg, 0));
}

TEST(MessageQueueDirect, GetDelayReportsPostedDelayedAndNothing) {
  MessageQueue q;
  Recorder rec;
  RecordingHandler a(&rec, 1);
  EXPECT_EQ(q.GetDelay(), -1);
  q.PostDelayed(60000, &a, 1);
  const int delay = q.GetDelay();
  EXPECT_GT(delay, 0);
  EXPECT_LE(delay, 60000);
  q.Post(&a, 2);
  EXPECT_EQ(q.GetDelay(), 0);
}

TEST(MessageQueueDirect, QuittingDropsPostsButKeepsDisposals) {
  std::atomic<bool> dropped_data{false};
  std::atomic<bool> disposed{false};
  {
    MessageQueue q;
    Recorder rec;
    RecordingHandler a(&rec, 1);
    q.Quit();
    q.Post(&a, 1, std::make_unique<TrackedData>(&dropped_data));
    q.PostDelayed(0, &a, 2);
    EXPECT_TRUE(dropped_data.load()); // refused: the payload died at once
    EXPECT_FALSE(q.HasPending(&a, 1));
    EXPECT_FALSE(q.HasPending(&a, 2));
    // A disposal while quitting must not destroy the object inside the call
    // (its caller may be that object); it dies with the queue.
    q.Dispose(std::make_unique<Tracked>(&disposed));
    EXPECT_FALSE(disposed.load());
    Message msg;
    EXPECT_FALSE(q.Get(&msg, 0));
    EXPECT_TRUE(disposed.load()); // Get reached and destroyed it
    q.Restart();
    q.Post(&a, 3);
    EXPECT_TRUE(q.HasPending(&a, 3));
  }
}

// A payload whose destructor is a handler's: destroying it clears queues,
// which must not deadlock on the lock of the queue or of the registry.
class SelfClearingHandler : public MessageHandler {
public:
  void OnMessage(Message*) override {}
};

TEST(MessageQueueDirect, PayloadsThatAreHandlersCanBeClearedAndDisposed) {
  MessageQueue q;
  Recorder rec;
  RecordingHandler a(&rec, 1);
  {
    // Disposed first, then messaged: the disposal's destructor runs inside
    // Get and clears the message queued behind it.
    auto inner = std::make_unique<SelfClearingHandler>();
    SelfClearingHandler* raw = inner.get();
    q.Dispose(std::move(inner));
    q.Post(raw, 1);
  }
  q.Post(
      &a, 2,
      std::make_unique<DisposeData<SelfClearingHandler>>(std::make_unique<SelfClearingHandler>()));
  // Registry-wide clear of `a` destroys a payload that is itself a handler.
  MessageQueueManager::Instance()->Clear(&a);
  EXPECT_FALSE(q.HasPending(&a, 2));
  Message msg;
  EXPECT_FALSE(q.Get(&msg, 0)); // the disposed handler's message went with it
  q.Dispose(std::make_unique<SelfClearingHandler>());
  q.Clear(nullptr); // queue-wide clear with such a payload
}

TEST(MessageQueueManagerTest, QueuesRegisterAgainAfterTheRegistryIsDestroyed) {
  MessageQueue q;
  Recorder rec;
  auto h = std::make_unique<RecordingHandler>(&rec, 1);
  q.Post(h.get(), 1);
  MessageQueueManager::Destroy();
  q.Post(h.get(), 2); // re-registers with a new registry
  EXPECT_GE(MessageQueueManager::Instance()->SizeForTesting(), 1u);
  RecordingHandler* raw = h.get();
  h.reset(); // must reach q through the new registry
  EXPECT_FALSE(q.HasPending(raw, 1));
  EXPECT_FALSE(q.HasPending(raw, 2));
}

} // namespace
} // namespace vod
