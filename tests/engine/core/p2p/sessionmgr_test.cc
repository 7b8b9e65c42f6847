#include "engine/core/p2p/sessionmgr.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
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
  void Pump() override { journal_->Add("pump " + std::to_string(id())); }
  void OnMetaReady() override {}
  void OnChunkArrived(int) override {}
  FileId GetFileId() const override { return FileId{}; }
  ChunkPick PickChunkForPartner(CPartnerLink*) override { return {}; }
  void Close() override {}
  int kind() const { return kind_; }
  bool destroy_self_on_timer = false;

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

} // namespace
} // namespace vod
