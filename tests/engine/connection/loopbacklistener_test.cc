// The loopback servers' listener: the cap on connections, the bind and its
// drawn ports, ids, and connections that remove themselves while their own
// event runs.
#include "engine/connection/loopbacklistener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/thread.h"
#include "tests/support/freeport.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopbackpeer.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

std::atomic<int> g_destroyed{0};

// Echoes what comes in; on the close it asks for its own removal and then
// still uses itself, which only deferred deletion allows.
class EchoConnection : public CConnection {
public:
  EchoConnection(uint32_t id, LoopbackListener* listener)
      : CConnection(nullptr), id_(id), listener_(listener) {}
  ~EchoConnection() override { ++g_destroyed; }

protected:
  void OnData() override {
    Send(std::string(input().Data(), input().Length()));
    input().Consume(input().Length());
  }
  void OnClose(int) override {
    listener_->Remove(id_);
    closes_ += 1; // after the removal: deletion must wait for the queue
  }

private:
  const uint32_t id_;
  LoopbackListener* const listener_;
  int closes_ = 0;
};

// A player's socket on 127.0.0.1:`port`; -1 when the connect failed.
int Connect(uint16_t port) {
  return test::ConnectToLoopback(port);
}

// True when the other end closed `fd` within a few seconds.
bool Ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 5000) == 1 && recv(fd, &byte, 1, 0) <= 0;
}

// "ping" comes back: the connection is served.
bool Echoes(int fd) {
  if (send(fd, "ping", 4, MSG_NOSIGNAL) != 4)
    return false;
  char back[4];
  return test::ReadExact(fd, back, 4) && std::string(back, 4) == "ping";
}

class LoopbackListenerTest : public ::testing::Test {
protected:
  static constexpr size_t kCap = 3;

  void SetUp() override { thread_.Start(); }
  void TearDown() override {
    test::RunOn(&thread_, [&] { listener_.reset(); });
    thread_.Stop();
  }

  // A listener with `options` (kind "test", at most kCap connections) on
  // `port`; false when it could not listen.
  bool Listen(uint16_t port, LoopbackListener::Options options = {}) {
    options.kind = "test";
    options.max_connections = kCap;
    bool ok = false;
    test::RunOn(&thread_, [&] {
      listener_ = std::make_unique<LoopbackListener>(options, [this](uint32_t id) {
        ids_.push_back(id);
        return std::make_unique<EchoConnection>(id, listener_.get());
      });
      ok = listener_->Listen(&thread_, port);
    });
    return ok;
  }
  size_t Count() {
    size_t n = 0;
    test::RunOn(&thread_, [&] { n = listener_->count(); });
    return n;
  }
  uint16_t Port() {
    uint16_t port = 0;
    test::RunOn(&thread_, [&] { port = listener_->address().port(); });
    return port;
  }

  Thread thread_;
  std::unique_ptr<LoopbackListener> listener_;
  std::vector<uint32_t> ids_; // engine thread
};

TEST_F(LoopbackListenerTest, OneTooManyIsClosedAtOnceAndRoomComesBackWhenOneLeaves) {
  test::LogCapture capture;
  ASSERT_TRUE(Listen(0));
  std::vector<int> players;
  for (size_t i = 0; i < kCap; ++i) {
    players.push_back(Connect(Port()));
    ASSERT_TRUE(Echoes(players.back()));
  }
  const int extra = Connect(Port());
  EXPECT_TRUE(Ended(extra));
  close(extra);
  EXPECT_TRUE(capture.Has("too many test clients, refusing 127.0.0.1:"));
  EXPECT_EQ(Count(), kCap);
  close(players.back()); // it removes itself as its close event runs
  players.pop_back();
  ASSERT_TRUE(test::WaitUntil([&] { return Count() == kCap - 1; }));
  players.push_back(Connect(Port()));
  EXPECT_TRUE(Echoes(players.back()));
  EXPECT_TRUE(capture.Has("accept one test client...127.0.0.1:"));
  // Ids count up from 1; the refused one took none, a removed one's is not
  // given again.
  test::RunOn(&thread_, [&] { EXPECT_EQ(ids_, (std::vector<uint32_t>{1, 2, 3, 4})); });
  for (int fd : players)
    close(fd);
}

TEST_F(LoopbackListenerTest, CloseEndsEveryConnectionAndTheListener) {
  ASSERT_TRUE(Listen(0));
  const uint16_t port = Port();
  const int a = Connect(port);
  const int b = Connect(port);
  ASSERT_TRUE(Echoes(a) && Echoes(b));
  const int destroyed = g_destroyed;
  test::RunOn(&thread_, [&] {
    listener_->Close();
    EXPECT_EQ(listener_->count(), 0u);
    EXPECT_EQ(listener_->Find(1), nullptr);
    EXPECT_FALSE(listener_->listening());
    EXPECT_EQ(listener_->address().port(), 0);
    listener_->Close(); // again: nothing left to do
  });
  // Deleted through the thread's queue, not inside Close.
  EXPECT_TRUE(test::WaitUntil([&] { return g_destroyed == destroyed + 2; }));
  EXPECT_TRUE(Ended(a));
  EXPECT_TRUE(Ended(b));
  close(a);
  close(b);
  const int late = Connect(port);
  EXPECT_EQ(late, -1);
  if (late >= 0)
    close(late);
}

// A port held elsewhere: with drawn ports allowed the listener moves on (and
// says which port failed); without, it fails at the bind and listens nowhere.
TEST_F(LoopbackListenerTest, TakenPortMovesOnToDrawnPortsOnlyWhereAllowed) {
  uint16_t taken = 0;
  const int holder = test::ListenOnLoopback(1, &taken);
  ASSERT_GE(holder, 0);
  const uint16_t spare = test::FreePort();
  struct Case {
    const char* what;
    int attempts;
    uint16_t drawn; // what every draw gives; 0: no drawn ports
    bool want_listening;
    uint16_t want_port;
    int want_failed_ports;
  } cases[] = {
      {"the port asked only", 1, 0, false, 0, 1},
      {"drawn ports allowed", 3, spare, true, spare, 1},
      {"drawn ports all taken", 3, taken, false, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int failed = 0;
    uint16_t failed_port = 0;
    LoopbackListener::Options options;
    options.bind_attempts = c.attempts;
    if (c.drawn != 0)
      options.next_port = [&](uint32_t) { return c.drawn; };
    options.bind_failed = [&](uint16_t port) {
      ++failed;
      failed_port = port;
    };
    EXPECT_EQ(Listen(taken, options), c.want_listening);
    test::RunOn(&thread_, [&] {
      EXPECT_EQ(listener_->listening(), c.want_listening);
      EXPECT_EQ(listener_->address().port(), c.want_port);
      if (!c.want_listening) {
        EXPECT_EQ(listener_->failure(), LoopbackListener::Failure::kBind);
        EXPECT_EQ(listener_->error(), EADDRINUSE);
      }
      listener_.reset();
    });
    EXPECT_EQ(failed, c.want_failed_ports);
    EXPECT_EQ(failed_port, taken);
  }
  close(holder);
}

} // namespace
} // namespace vod
