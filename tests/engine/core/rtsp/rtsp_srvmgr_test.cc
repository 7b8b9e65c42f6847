// The local RTSP server on a real engine thread with real loopback sockets;
// a test session kind stands in for the RTSP session.
#include "engine/core/rtsp/rtspsrvmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/thread.h"
#include "engine/base/threadmanager.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/p2p/sessionmgr.h"
#include "tests/engine/core/rtsp/rtspplayer.h"
#include "tests/support/freeport.h"
#include "tests/support/logcapture.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::RtspPlayer;

// Written on the engine thread by sessions and read on the test thread: the mutex guards requests,
// and the counters are atomic so tests can poll them without the lock.
struct SessionLog {
  std::mutex mutex;
  std::vector<std::string> requests;
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
};

// Answers every request 200 with its CSeq; "close" makes it close itself.
class TestSession : public CSession, public HasSlots {
public:
  // Subscribing to SignalRequest routes every parsed request on this connection to OnRequest;
  // created is counted so tests can compare it with destroyed.
  TestSession(CRtspServer* server, SessionLog* log) : server_(server), log_(log) {
    ++log_->created;
    server->SignalRequest.Connect(this, &TestSession::OnRequest);
  }
  ~TestSession() override { ++log_->destroyed; }
  void OnTimer() override {}
  void Pump() override {}
  void OnMetaReady() override {}
  void OnChunkArrived(int) override {}
  FileId GetFileId() const override { return FileId{}; }
  ChunkPick PickChunkForPartner(CPartnerLink*) override { return {}; }
  // Closing goes through the manager by client id, so a self-closed session ends like any other
  // removed connection.
  void Close() override { server_->manager()->RemoveClient(server_->client_id()); }

private:
  // The request is logged as "METHOD uri body" before it is handled, so Requests() sees even the
  // "close" request, which gets no response.
  void OnRequest(CRtspRequest* request) {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->requests.push_back(std::string(request->GetMethod()) + " " + request->GetUri() + " " +
                               request->body());
    }
    if (request->GetUri() == "close") {
      Close();
      return;
    }
    CRtspResponse response;
    // Only CSeq is echoed, which is enough for the test to match a 200 answer to its request.
    response.SetHeader("CSeq", request->GetHeader("CSeq"));
    server_->SendResponse(response);
  }

  CRtspServer* server_;
  SessionLog* log_;
};

class RtspSrvMgrTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Each accepted kRtsp connection gets a TestSession that shares this fixture's log; the
    // factory is registered before the manager starts listening.
    session_mgr_.RegisterKind(CSessionMgr::kRtsp, [this](CConnection* c) {
      return std::make_unique<TestSession>(static_cast<CRtspServer*>(c), &sessions_);
    });
    thread_.Start();
    mgr_ = std::make_unique<CRtspSrvMgr>(&thread_, &session_mgr_, &meter_);
    bool started = false;
    // Start runs on the engine thread, and the bound port is read back there and must be nonzero.
    test::RunOn(&thread_, [&] {
      started = mgr_->Start(0);
      port_ = mgr_->listen_address().port();
    });
    ASSERT_TRUE(started);
    ASSERT_NE(port_, 0);
  }
  // The factory captures this fixture, so it is cleared only once the manager and its thread are
  // stopped and gone.
  void TearDown() override {
    mgr_->Stop();
    thread_.Stop();
    mgr_.reset();
    session_mgr_.RegisterKind(CSessionMgr::kRtsp, nullptr);
    session_mgr_.Close();
  }
  // Manager state is read through RunOn on the engine thread rather than from the test thread.
  size_t ClientCount() {
    size_t n = 0;
    test::RunOn(&thread_, [&] { n = mgr_->client_count(); });
    return n;
  }
  bool HasClient(int32_t id) {
    bool found = false;
    test::RunOn(&thread_, [&] { found = mgr_->FindClient(id) != nullptr; });
    return found;
  }
  // Returns a copy taken under the log mutex, so the caller holds a stable snapshot.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(sessions_.mutex);
    return sessions_.requests;
  }

  Thread thread_;
  CSessionMgr session_mgr_;
  TrafficMeter meter_;
  std::unique_ptr<CRtspSrvMgr> mgr_;
  uint16_t port_ = 0;
  SessionLog sessions_;
};

TEST_F(RtspSrvMgrTest, HeadNamesTheBoundPort) {
  EXPECT_EQ(mgr_->GetRtspHead(), "rtsp://127.0.0.1:" + std::to_string(port_));
  // A manager on a free port given by number names exactly that port.
  const uint16_t free_port = test::FreePort();
  // A manager that was never started gives an empty head.
  CRtspSrvMgr other(&thread_, &session_mgr_, &meter_);
  EXPECT_EQ(other.GetRtspHead(), "");
  bool started = false;
  test::RunOn(&thread_, [&] { started = other.Start(free_port); });
  ASSERT_TRUE(started);
  EXPECT_EQ(other.GetRtspHead(), "rtsp://127.0.0.1:" + std::to_string(free_port));
  // With that port taken, a third manager moves on to a drawn port above
  // the default one.
  test::LogCapture capture;
  CRtspSrvMgr third(&thread_, &session_mgr_, &meter_);
  uint16_t third_port = 0;
  test::RunOn(&thread_, [&] {
    started = third.Start(free_port);
    third_port = third.listen_address().port();
  });
  ASSERT_TRUE(started);
  EXPECT_TRUE(capture.Has("Rtsp listen socket bind error. port " + std::to_string(free_port) +
                          " is used !"));
  // After the bind failure the drawn port lies in (kDefaultPort, 2 * kDefaultPort].
  EXPECT_GT(third_port, CRtspSrvMgr::kDefaultPort);
  EXPECT_LE(third_port, 2 * CRtspSrvMgr::kDefaultPort);
  EXPECT_EQ(third.GetRtspHead(), "rtsp://127.0.0.1:" + std::to_string(third_port));
  // Both extra managers are stopped on the engine thread before they leave scope.
  test::RunOn(&thread_, [&] {
    other.Stop();
    third.Stop();
  });
}

TEST_F(RtspSrvMgrTest, PortsDrawnAfterAFailure) {
  // Each row pairs a raw generator value with the expected port; 65536 maps like 0, and 40000 like
  // 7232, because only the low 15 bits count.
  struct Case {
    uint32_t draw;
    uint16_t port;
  };
  // Draws are 0..32767 (the low 15 bits of the generator's value).
  const Case cases[] = {
      {0, 29168},     {1, 29169},     {29168, 58336}, {29169, 29169},
      {32767, 32767}, {65536, 29168}, {40000, 36400},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CRtspSrvMgr::NextPortAfterFailure(c.draw), c.port) << c.draw;
}

// One write holds a 3-byte interleaved frame on channel 1, a stray status line and a request with
// a 4-byte body; only the request reaches the session, and the answer carries its CSeq 2.
TEST_F(RtspSrvMgrTest, RequestsReachTheSessionPastFramesAndStatusLines) {
  RtspPlayer player(port_);
  ASSERT_TRUE(player.connected());
  player.Send(std::string("$\x01\x00\x03xyz", 7) + "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" +
              "SET_PARAMETER rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 2\r\nContent-length: 4\r\n\r\n" +
              "ping");
  const std::string answer = player.NextMessage();
  EXPECT_EQ(RtspPlayer::Status(answer), 200) << answer;
  EXPECT_EQ(RtspPlayer::Header(answer, "CSeq"), "2");
  EXPECT_EQ(Requests(), std::vector<std::string>{"SET_PARAMETER rtsp://127.0.0.1/a ping"});
}

// Ids start at 1 and keep counting: after both players leave, the next one gets 3, and 1 is not
// reused.
TEST_F(RtspSrvMgrTest, ClientIdsCountUpAndSessionsGoWithTheirConnection) {
  auto a = std::make_unique<RtspPlayer>(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return HasClient(1); }));
  auto b = std::make_unique<RtspPlayer>(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return HasClient(2); }));
  a.reset();
  b.reset();
  ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));
  EXPECT_TRUE(test::WaitUntil([&] { return sessions_.destroyed.load() == 2; }));
  RtspPlayer c(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return HasClient(3); }));
  EXPECT_FALSE(HasClient(1));

  // A session that closes itself ends its connection once.
  c.Request("TEARDOWN", "close", 1);
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));
  EXPECT_TRUE(test::WaitUntil([&] { return sessions_.destroyed.load() == 3; }));
  EXPECT_EQ(sessions_.created.load(), 3);
}

TEST_F(RtspSrvMgrTest, PlayerPastALimitIsClosed) {
  const std::string cases[] = {
      std::string(CRtspParser::kMaxPendingLine + 10, 'a'),
      "SET_PARAMETER u RTSP/1.0\r\nContent-length: 99999999\r\n\r\n",
      [] {
        std::string many = "OPTIONS u RTSP/1.0\r\n";
        for (size_t i = 0; i <= CRtspParser::kMaxHeaderLines; ++i)
          many += "H" + std::to_string(i) + ": v\r\n";
        return many;
      }(),
  };
  // Each over-limit input must end the connection with nothing sent back and nothing logged by a
  // session.
  for (const std::string& wire : cases) {
    RtspPlayer player(port_);
    ASSERT_TRUE(player.connected());
    player.Send(wire);
    std::vector<RtspPlayer::Item> items;
    EXPECT_TRUE(player.ReadToEnd(&items)) << wire.substr(0, 40);
    EXPECT_TRUE(items.empty()) << wire.substr(0, 40);
  }
  EXPECT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(RtspSrvMgrTest, ConnectionsPastTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<RtspPlayer>> players;
  // One at a time: the listen backlog is only 5.
  for (size_t i = 0; i < CRtspSrvMgr::kMaxClients; ++i) {
    players.push_back(std::make_unique<RtspPlayer>(port_));
    ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == i + 1; }));
  }
  // TCP accepts the extra connection, but the manager closes it at once and the count stays at the
  // cap.
  RtspPlayer extra(port_);
  EXPECT_TRUE(extra.ReadToEnd());
  EXPECT_EQ(ClientCount(), CRtspSrvMgr::kMaxClients);
  players.pop_back();
  ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == CRtspSrvMgr::kMaxClients - 1; }));
  // After one player leaves, a new connection is served again, which shows the slot was freed.
  RtspPlayer again(port_);
  again.Request("OPTIONS", "u", 9);
  EXPECT_EQ(RtspPlayer::Status(again.NextMessage()), 200);
}

TEST_F(RtspSrvMgrTest, StopFromTheHostThreadClosesEveryConnectionOnce) {
  RtspPlayer a(port_);
  RtspPlayer b(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == 2; }));
  // The host thread maps to the engine's Thread object too; the work must
  // still happen on the loop's own OS thread.
  ThreadManager::Instance()->SetCurrent(&thread_);
  mgr_->Stop();
  ThreadManager::Instance()->SetCurrent(nullptr);
  EXPECT_TRUE(a.ReadToEnd());
  EXPECT_TRUE(b.ReadToEnd());
  EXPECT_TRUE(test::WaitUntil([&] { return sessions_.destroyed.load() == 2; }));
  EXPECT_EQ(ClientCount(), 0u);
  // The listen socket is closed by Stop, so a new connection is refused.
  RtspPlayer late(port_);
  EXPECT_FALSE(late.connected());
  mgr_->Stop(); // a second Stop does nothing
  EXPECT_EQ(sessions_.destroyed.load(), 2);
}

} // namespace
} // namespace vod
