// The local HTTP server on a real engine thread with real loopback sockets:
// players are plain blocking sockets (and curl) on the test thread.
#include "engine/core/http/httpsrvmgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/base/logging.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/threadmanager.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/p2p/sessionmgr.h"
#include "tests/support/logcapture.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

const std::string kPolicy = "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from "
                            "domain=\"*\" /></cross-domain-policy>";

// A player: a blocking loopback socket. Reads give up after a while so that a
// missing answer fails the test instead of hanging it.
class Player {
public:
  explicit Player(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Player() { Close(); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return; // the server may close before all is sent
      done += static_cast<size_t>(n);
    }
  }
  // Reads one answer: the header block and, unless it answers a HEAD,
  // Content-Length bytes of body.
  std::string ReadAnswer(bool head = false) {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos && Recv(&in)) {
    }
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
      return in;
    std::smatch m;
    const std::string header = in.substr(0, end);
    size_t length = 0;
    if (!head && std::regex_search(header, m, std::regex("\r\nContent-Length: (\\d+)")))
      length = std::stoul(m[1]);
    while (in.size() < end + 4 + length && Recv(&in)) {
    }
    return in;
  }
  // Everything until the server ends the connection; `ended` tells whether it
  // did (an orderly close or a reset) rather than the read timing out.
  std::string ReadToEnd(bool* ended) {
    std::string in;
    while (Recv(&in)) {
    }
    *ended = last_recv_ == 0 || (last_recv_ < 0 && last_errno_ == ECONNRESET);
    return in;
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

private:
  bool Recv(std::string* in) {
    char buf[16384];
    last_recv_ = recv(fd_, buf, sizeof(buf), 0);
    last_errno_ = errno;
    if (last_recv_ <= 0)
      return false;
    in->append(buf, static_cast<size_t>(last_recv_));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  ssize_t last_recv_ = 0;
  int last_errno_ = 0;
};

// Stands in for the HTTP session: subscribes to its connection's request and
// answers as a test tells it.
struct SessionLog {
  std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::vector<std::string>> cookies;
  std::vector<std::string> accepts;
  std::atomic<int> destroyed{0};
};

class TestSession : public CSession, public HasSlots {
public:
  TestSession(CHttpServer* server, SessionLog* log) : server_(server), log_(log) {
    server->SignalRequestReceived.Connect(this, &TestSession::OnRequest);
  }
  ~TestSession() override { ++log_->destroyed; }
  void OnTimer() override {}
  void Pump() override {}
  void OnMetaReady() override {}
  void OnChunkArrived(int) override {}
  FileId GetFileId() const override { return FileId{}; }
  ChunkPick PickChunkForPartner(CPartnerLink*) override { return {}; }
  void Close() override { server_->Remove(); }

private:
  void OnRequest(CHttpRequest* request) {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->requests.push_back(std::string(HttpMethodText(request->method())) + " " +
                               request->path());
      log_->cookies.push_back(request->GetHeaderValues("Set-Cookie"));
      log_->accepts.push_back(request->GetHeader("accept"));
    }
    if (request->path() == "/close")
      Close();
    else
      server_->Send404();
  }

  CHttpServer* server_;
  SessionLog* log_;
};

class HttpSrvMgrTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = Settings::Get();
    Settings s = saved_;
    s.http_port = 0; // a free port, so tests can run side by side
    Settings::SetForTesting(s);
    thread_.Start();
    mgr_ = std::make_unique<CHttpSrvMgr>(&session_mgr_, Settings::Get().http_port, &meter_);
    ASSERT_TRUE(mgr_->Start(&thread_));
    test::RunOn(&thread_, [&] { port_ = mgr_->listen_address().port(); });
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    mgr_->Stop();
    thread_.Stop();
    mgr_.reset();
    session_mgr_.RegisterKind(CSessionMgr::kHttp, nullptr);
    session_mgr_.Close();
    Settings::SetForTesting(saved_);
  }
  void UseTestSessions() {
    session_mgr_.RegisterKind(CSessionMgr::kHttp, [this](CConnection* c) {
      return std::make_unique<TestSession>(static_cast<CHttpServer*>(c), &sessions_);
    });
  }
  size_t ClientCount() {
    size_t n = 0;
    test::RunOn(&thread_, [&] { n = mgr_->client_count(); });
    return n;
  }
  bool HasClient(uint32_t id) {
    bool found = false;
    test::RunOn(&thread_, [&] { found = mgr_->FindClient(id) != nullptr; });
    return found;
  }

  Settings saved_;
  Thread thread_;
  CSessionMgr session_mgr_;
  TrafficMeter meter_;
  std::unique_ptr<CHttpSrvMgr> mgr_;
  uint16_t port_ = 0;
  SessionLog sessions_;
};

TEST_F(HttpSrvMgrTest, CrossDomainWithoutSession) {
  const std::regex head_pattern("HTTP/1\\.1 200 OK\r\n"
                                "Accept-Ranges: bytes\r\n"
                                "Connection: close\r\n"
                                "Content-Length: 96\r\n"
                                "Content-Type: application/xml\r\n"
                                "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
                                "Server: Skarven-Peer-Proxy/2.0\r\n\r\n");
  for (const char* method : {"GET", "get", "HEAD"}) {
    Player player(port_);
    ASSERT_TRUE(player.connected());
    const bool head = std::string(method) == "HEAD";
    player.Send(std::string(method) + " /any/crossdomain.xml HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = player.ReadAnswer(head);
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << method;
    EXPECT_TRUE(std::regex_match(answer.substr(0, end + 4), head_pattern)) << answer;
    EXPECT_EQ(answer.substr(end + 4), head ? "" : kPolicy) << method;
    // Nothing more follows; the connection ends when the player closes.
    player.ShutdownWrite();
    bool ended = false;
    EXPECT_EQ(player.ReadToEnd(&ended), "") << method;
    EXPECT_TRUE(ended) << method;
  }
  EXPECT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));
}

TEST_F(HttpSrvMgrTest, RefusedRequestsAreClosedWithoutAnswer) {
  const std::string long_line(CHttpParser::kMaxLineLength + 1, 'a');
  std::string big_block = "GET /crossdomain.xml HTTP/1.1\r\n";
  for (int i = 0; i < 70; ++i)
    big_block += "X" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  const std::string cases[] = {
      "POST /crossdomain.xml HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
      "GET /crossdomain.xml HTTP/2.0\r\n\r\n",
      "OPTIONS /crossdomain.xml HTTP/1.1\r\n\r\n",
      "GET /crossdomain.xml HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET /crossdomain.xml HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      long_line, // never ends: refused once past the limit
      big_block + "\r\n",
  };
  for (const auto& request : cases) {
    Player player(port_);
    ASSERT_TRUE(player.connected());
    player.Send(request);
    bool ended = false;
    EXPECT_EQ(player.ReadToEnd(&ended), "") << request.substr(0, 60);
    EXPECT_TRUE(ended) << request.substr(0, 60);
  }
  EXPECT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));

  // A header line exactly at the limit is still served.
  Player player(port_);
  const std::string at_limit = "X: " + std::string(CHttpParser::kMaxLineLength - 4, 'v');
  player.Send("GET /crossdomain.xml HTTP/1.1\r\n" + at_limit + "\r\n\r\n");
  EXPECT_NE(player.ReadAnswer().find(kPolicy), std::string::npos);
}

TEST_F(HttpSrvMgrTest, ClientIdsCountUpAndAreNeverReused) {
  auto a = std::make_unique<Player>(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return HasClient(1); }));
  auto b = std::make_unique<Player>(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return HasClient(2); }));
  a.reset();
  b.reset();
  ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));
  Player c(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return HasClient(3); }));
  EXPECT_FALSE(HasClient(1));
  EXPECT_EQ(ClientCount(), 1u);
}

TEST_F(HttpSrvMgrTest, SessionGetsTheRequestAndGoesWithItsConnection) {
  UseTestSessions();
  {
    Player player(port_);
    player.Send("GET /v?url=x HTTP/1.1\r\n"
                "Set-Cookie: a=1\r\n"
                "Accept: text/html\r\n"
                "Set-Cookie: b=2\r\n"
                "accept: */*\r\n\r\n");
    const std::string answer = player.ReadAnswer();
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_NE(answer.find("<h1>404 Not Found</h1>"), std::string::npos);
  }
  // The player closed: its session is destroyed with the connection.
  ASSERT_TRUE(test::WaitUntil([&] { return sessions_.destroyed.load() == 1; }));
  EXPECT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));
  {
    std::lock_guard<std::mutex> lock(sessions_.mutex);
    ASSERT_EQ(sessions_.requests, std::vector<std::string>{"GET /v?url=x"});
    EXPECT_EQ(sessions_.cookies[0], (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(sessions_.accepts[0], "text/html,*/*");
  }

  // The session asks for its connection's removal: the player sees the end,
  // and the session is destroyed by that removal.
  Player closing(port_);
  closing.Send("GET /close HTTP/1.1\r\n\r\n");
  bool ended = false;
  EXPECT_EQ(closing.ReadToEnd(&ended), "");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(test::WaitUntil([&] { return sessions_.destroyed.load() == 2; }));
  EXPECT_TRUE(test::WaitUntil([&] { return ClientCount() == 0; }));
}

TEST_F(HttpSrvMgrTest, StopClosesEveryConnectionAndTheListener) {
  UseTestSessions();
  Player a(port_);
  Player b(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == 2; }));
  mgr_->Stop();
  bool ended = false;
  a.ReadToEnd(&ended);
  EXPECT_TRUE(ended);
  b.ReadToEnd(&ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(test::WaitUntil([&] { return sessions_.destroyed.load() == 2; }));
  Player late(port_);
  EXPECT_FALSE(late.connected());
  mgr_->Stop(); // a second Stop does nothing
}

TEST_F(HttpSrvMgrTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  std::vector<std::unique_ptr<Player>> players;
  // One at a time: the listen backlog is only 5.
  for (size_t i = 0; i < CHttpSrvMgr::kMaxClients; ++i) {
    players.push_back(std::make_unique<Player>(port_));
    ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == i + 1; }));
  }
  Player extra(port_);
  bool ended = false;
  EXPECT_EQ(extra.ReadToEnd(&ended), "");
  EXPECT_TRUE(ended);
  EXPECT_EQ(ClientCount(), CHttpSrvMgr::kMaxClients);
  // Room again once one leaves.
  players.pop_back();
  ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == CHttpSrvMgr::kMaxClients - 1; }));
  Player again(port_);
  again.Send("GET /crossdomain.xml HTTP/1.1\r\n\r\n");
  EXPECT_NE(again.ReadAnswer().find(kPolicy), std::string::npos);
}

TEST_F(HttpSrvMgrTest, StopFromTheHostThreadRunsOnTheLoop) {
  Player a(port_);
  ASSERT_TRUE(test::WaitUntil([&] { return ClientCount() == 1; }));
  // After Init the host thread maps to the engine's Thread object too; the
  // work must still happen on the loop's own OS thread (checked inside).
  ThreadManager::Instance()->SetCurrent(&thread_);
  mgr_->Stop();
  ThreadManager::Instance()->SetCurrent(nullptr);
  bool ended = false;
  a.ReadToEnd(&ended);
  EXPECT_TRUE(ended);
  // From inside the loop it runs at once (waiting there would never end).
  ASSERT_TRUE(mgr_->Start(&thread_));
  test::RunOn(&thread_, [&] { mgr_->Stop(); });
  Player late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(HttpSrvMgrTest, SecondManagerOnTheSamePortFailsToBind) {
  Settings s = Settings::Get();
  s.http_port = port_;
  Settings::SetForTesting(s);
  mgr_->Stop();
  mgr_.reset();
  // Something else holds the port now.
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(other, 1), 0);
  mgr_ = std::make_unique<CHttpSrvMgr>(&session_mgr_, Settings::Get().http_port, &meter_);
  EXPECT_FALSE(mgr_->Start(&thread_));
  close(other);
}

TEST_F(HttpSrvMgrTest, LogLines) {
  // Log lines arrive from the engine thread.
  test::LogCapture capture;
  // Restart to see the listening line.
  mgr_->Stop();
  ASSERT_TRUE(mgr_->Start(&thread_));
  uint16_t port = 0;
  test::RunOn(&thread_, [&] { port = mgr_->listen_address().port(); });
  {
    Player player(port);
    ASSERT_TRUE(
        test::WaitUntil([&] { return capture.Has("accept one http client...127.0.0.1:"); }));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return capture.Has("client 1 is closed\n"); }));
  EXPECT_TRUE(capture.Has("Listening HTTP at 127.0.0.1:" + std::to_string(port) + "\n"));
  mgr_->Stop(); // before the capture goes
}

TEST_F(HttpSrvMgrTest, CurlAsThePlayer) {
  if (!test::ProgramExists("curl"))
    GTEST_SKIP() << "curl is not installed";
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/crossdomain.xml";
  const auto get = test::RunSubprocess({"curl", "-s", "-D", "-", url});
  ASSERT_TRUE(get.ok()) << get.err;
  EXPECT_EQ(get.out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(get.out.find("\r\nContent-Type: application/xml\r\n"), std::string::npos);
  EXPECT_EQ(get.out.substr(get.out.size() - 96), kPolicy);

  const auto head = test::RunSubprocess({"curl", "-s", "-I", url});
  ASSERT_TRUE(head.ok()) << head.err;
  EXPECT_EQ(head.out.substr(head.out.size() - 4), "\r\n\r\n");
  EXPECT_NE(head.out.find("\r\nContent-Length: 96\r\n"), std::string::npos);

  // A POST is closed without an answer: curl reports an empty reply or a reset.
  const auto post = test::RunSubprocess({"curl", "-s", "-d", "x=1", url});
  EXPECT_TRUE(post.exit_code == 52 || post.exit_code == 56) << post.exit_code;
  EXPECT_EQ(post.out, "");
}

} // namespace
} // namespace vod
