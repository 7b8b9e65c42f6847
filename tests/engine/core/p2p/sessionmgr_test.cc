#include "engine/core/p2p/sessionmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/thread.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

// Records every call so the order across sessions can be checked.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
};

class FakeSession : public CSession {
public:
  FakeSession(CSessionMgr* mgr, Journal* journal, int kind)
      : mgr_(mgr), journal_(journal), kind_(kind) {}
  ~FakeSession() override { journal_->Add("dtor " + std::to_string(id())); }
  void OnTimer() override {
    journal_->Add("timer " + std::to_string(id()));
    if (destroy_self_on_timer)
      mgr_->DestroySession(id());
  }
  void Pump() override {
    journal_->Add("pump " + std::to_string(id()));
    if (more_to_send > 0) {
      --more_to_send;
      RequestPump();
      RequestPump(); // asked twice: still one more pass
    }
  }
  void OnMetaReady() override {}
  void OnChunkArrived(int) override {}
  FileId GetFileId() const override { return FileId{}; }
  ChunkPick PickChunkForPartner(CPartnerLink*) override { return {}; }
  void Close() override {}
  int kind() const { return kind_; }
  bool destroy_self_on_timer = false;
  // Turns this session still wants right away (it asks for each).
  int more_to_send = 0;

private:
  CSessionMgr* mgr_;
  Journal* journal_;
  int kind_;
};

class SessionMgrTest : public ::testing::Test {
protected:
  void SetUp() override {
    mgr_ = std::make_unique<CSessionMgr>();
    for (int kind : {CSessionMgr::kHttp, CSessionMgr::kRtsp}) {
      mgr_->RegisterKind(kind, [this, kind](CConnection*) {
        return std::make_unique<FakeSession>(mgr_.get(), &journal_, kind);
      });
    }
  }
  void TearDown() override {
    thread_.Stop();
    mgr_.reset();
  }
  void OnThread(const std::function<void()>& fn) { test::RunOn(&thread_, fn); }
  Journal journal_;
  Thread thread_;
  std::unique_ptr<CSessionMgr> mgr_;
};

TEST_F(SessionMgrTest, KindsShareOneIdCounterAndUnknownKindsAreRefused) {
  const uint32_t rtsp = mgr_->CreateSession(CSessionMgr::kRtsp, nullptr);
  const uint32_t http = mgr_->CreateSession(CSessionMgr::kHttp, nullptr);
  EXPECT_EQ(http, rtsp + 1);
  EXPECT_EQ(mgr_->CreateSession(7, nullptr), CSessionMgr::kNoSession);
  EXPECT_EQ(mgr_->size(), 2u);
  EXPECT_EQ(static_cast<FakeSession*>(mgr_->GetSession(rtsp))->kind(), CSessionMgr::kRtsp);
}

TEST_F(SessionMgrTest, DestroyUnknownIdChangesNothing) {
  const uint32_t id = mgr_->CreateSession(CSessionMgr::kHttp, nullptr);
  EXPECT_FALSE(mgr_->DestroySession(id + 100));
  EXPECT_EQ(mgr_->size(), 1u);
  EXPECT_TRUE(mgr_->DestroySession(id));
  EXPECT_EQ(mgr_->GetSession(id), nullptr);
  EXPECT_FALSE(mgr_->DestroySession(id));
}

TEST_F(SessionMgrTest, PumpVisitsSessionsInIdOrderTimerFirst) {
  thread_.Start();
  uint32_t a = 0;
  uint32_t b = 0;
  OnThread([&] {
    a = mgr_->CreateSession(CSessionMgr::kHttp, nullptr);
    b = mgr_->CreateSession(CSessionMgr::kRtsp, nullptr);
    journal_.Take();
    mgr_->Init(&thread_);
  });
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    return journal_.lines.size() >= 8;
  }));
  OnThread([&] { mgr_->Close(); });
  const auto lines = journal_.Take();
  const std::vector<std::string> pass = {"timer " + std::to_string(a), "pump " + std::to_string(a),
                                         "timer " + std::to_string(b), "pump " + std::to_string(b)};
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), pass);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 8), pass);
  // Close destroyed both, in id order, and the pump stopped.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"dtor " + std::to_string(a), "dtor " + std::to_string(b)}));
  EXPECT_EQ(mgr_->size(), 0u);
}

TEST_F(SessionMgrTest, SessionDestroyingItselfDuringThePumpIsSafe) {
  thread_.Start();
  uint32_t a = 0;
  uint32_t b = 0;
  OnThread([&] {
    a = mgr_->CreateSession(CSessionMgr::kHttp, nullptr);
    b = mgr_->CreateSession(CSessionMgr::kHttp, nullptr);
    static_cast<FakeSession*>(mgr_->GetSession(a))->destroy_self_on_timer = true;
    journal_.Take();
    mgr_->Init(&thread_);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return mgr_->size() == 1; }));
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    return journal_.lines.size() >= 5;
  }));
  OnThread([&] { mgr_->Close(); });
  const auto lines = journal_.Take();
  // a's turn ended with its timer: no Pump on a destroyed session.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"timer " + std::to_string(a), "timer " + std::to_string(b),
                                      "pump " + std::to_string(b), "dtor " + std::to_string(a)}));
}

// A session with more to send than one turn gets its next turns at once,
// not one per 20 ms tick, and however often it asks before the pass runs it
// gets one pass.
TEST_F(SessionMgrTest, ASessionAskingForMoreIsPumpedAgainBeforeTheNextTick) {
  thread_.Start();
  uint32_t a = 0;
  FakeSession* session = nullptr;
  OnThread([&] {
    a = mgr_->CreateSession(CSessionMgr::kHttp, nullptr);
    session = static_cast<FakeSession*>(mgr_->GetSession(a));
    mgr_->Init(&thread_);
    journal_.Take();
    session->more_to_send = 5;
    session->Pump();
  });
  auto count = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  int more = 1;
  std::vector<std::string> lines;
  ASSERT_TRUE(test::WaitUntil([&] {
    OnThread([&] {
      more = session->more_to_send;
      std::lock_guard<std::mutex> lock(journal_.mutex);
      lines = journal_.lines;
    });
    return more == 0;
  }));
  // The four turns after the direct one, one per tick, take four ticks.
  EXPECT_LT(count(lines, "timer " + std::to_string(a)), 4);
  // Once the last asked pass has run, only the ticks pump: each asked pass
  // was one pass, the direct call aside (a tick may have taken a turn).
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * CSessionMgr::kPumpPeriodMs));
  OnThread([&] { mgr_->Close(); });
  lines = journal_.Take();
  const auto pumps = count(lines, "pump " + std::to_string(a));
  const auto timers = count(lines, "timer " + std::to_string(a));
  EXPECT_GE(pumps - timers, 2);
  EXPECT_LE(pumps - timers, 6);
}

} // namespace
} // namespace vod
