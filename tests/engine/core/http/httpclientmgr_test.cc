// The origin connection pool's spare connections, against a listener of our
// own standing in for the web server: how many open, that they open once,
// and that none outlives its use.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/base/socketaddress.h"
#include "engine/base/thread.h"
#include "engine/core/http/httpclientmgr.h"
#include "tests/support/loopbackpeer.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using std::chrono::milliseconds;

class HttpClientMgrTest : public ::testing::Test {
protected:
  void SetUp() override {
    listen_fd_ = test::ListenOnLoopback(256, &port_);
    ASSERT_GE(listen_fd_, 0);
    thread_.Start();
    // Spares need neither the cache nor the sessions: nothing is asked on them.
    mgr_ = std::make_unique<CHttpClientMgr>(nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    if (mgr_ != nullptr)
      mgr_->Clear();
    thread_.Stop();
    mgr_.reset();
    for (int fd : accepted_)
      close(fd);
    if (listen_fd_ >= 0)
      close(listen_fd_);
  }

  SocketAddress origin() const { return SocketAddress(INADDR_LOOPBACK, port_); }

  void Warm(size_t count) {
    test::RunOn(&thread_, [&] { mgr_->Warm(origin(), count); });
  }

  size_t IdleCount() {
    size_t n = 0;
    test::RunOn(&thread_, [&] { n = mgr_->idle_count(); });
    return n;
  }

  // Takes every connection that arrives until none has for `quiet`; returns
  // how many it took.
  size_t AcceptQuietly(milliseconds quiet = milliseconds(300)) {
    size_t taken = 0;
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
        return taken;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0)
        return taken;
      accepted_.push_back(fd);
      ++taken;
    }
  }

  // True when the other end of accepted connection `i` has closed it
  // without sending anything.
  bool ClosedSilently(size_t i, milliseconds within) {
    pollfd p{accepted_[i], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) <= 0)
      return false;
    char byte = 0;
    return recv(accepted_[i], &byte, 1, 0) == 0;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  Thread thread_;
  std::unique_ptr<CHttpClientMgr> mgr_;
  std::vector<int> accepted_;
};

// Asked again before they are up, or for more than the cap: one set, and
// never more than the cap waiting.
TEST_F(HttpClientMgrTest, SparesOpenOnceAndUpToTheCap) {
  Warm(3);
  Warm(3);
  EXPECT_EQ(AcceptQuietly(), 3u);
  Warm(3);
  EXPECT_EQ(AcceptQuietly(), 0u);
  constexpr size_t kCap = CHttpClientMgr::kMaxSparePerOrigin;
  Warm(kCap + 10);
  EXPECT_EQ(AcceptQuietly(), kCap - 3);
  EXPECT_EQ(IdleCount(), kCap);
}

// A spare nobody used is closed after its life, without a byte sent, and
// leaves the pool; so does one the web server closes first.
TEST_F(HttpClientMgrTest, SparesLeaveThePoolUnusedOrClosedByTheServer) {
  Warm(2);
  ASSERT_EQ(AcceptQuietly(), 2u);
  close(accepted_[0]);
  accepted_.erase(accepted_.begin());
  EXPECT_TRUE(test::WaitUntil([&] { return IdleCount() == 1; }));
  const milliseconds life(CHttpClientMgr::kSpareLifeMs);
  EXPECT_TRUE(ClosedSilently(0, life + milliseconds(3000)));
  EXPECT_TRUE(test::WaitUntil([&] { return IdleCount() == 0; }));
}

// Dropped once what they were opened for has been asked: the open ones close
// at once, and those not opened yet never open.
TEST_F(HttpClientMgrTest, DroppedSparesCloseAtOnceOrNeverOpen) {
  Warm(3);
  ASSERT_EQ(AcceptQuietly(), 3u);
  test::RunOn(&thread_, [&] { mgr_->DropSpares(origin()); });
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(ClosedSilently(i, milliseconds(2000))) << i;
  EXPECT_EQ(IdleCount(), 0u);
  test::RunOn(&thread_, [&] {
    mgr_->Warm(origin(), 4);
    mgr_->DropSpares(origin());
  });
  EXPECT_EQ(AcceptQuietly(), 0u);
  EXPECT_EQ(IdleCount(), 0u);
}

// No origin known yet (a schedule not answered): nothing is opened.
TEST_F(HttpClientMgrTest, NoSparesWithoutAnOrigin) {
  test::RunOn(&thread_, [&] {
    mgr_->Warm(SocketAddress(), 4);
    mgr_->Warm(SocketAddress(INADDR_LOOPBACK, 0), 4);
  });
  EXPECT_EQ(AcceptQuietly(), 0u);
  EXPECT_EQ(IdleCount(), 0u);
}

} // namespace
} // namespace vod
