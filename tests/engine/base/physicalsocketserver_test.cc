// The poll socket server and its sockets over real loopback connections:
// wake-ups, event order, the close-after-data rule, and sockets closed or
// destroyed from inside their own signals.
#include "engine/base/physicalsocketserver.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "engine/base/asyncsocket.h"
#include "engine/base/physicalsocket.h"
#include "tests/engine/base/loopfixture.h"
#include "tests/engine/base/rawsocket.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::LoopFixture;
using test::WaitUntil;

TEST(PhysicalSocketServerTest, WakeUpFromAnotherThreadEndsAWaitWithoutLimit) {
  PhysicalSocketServer ss;
  auto waiting = std::async(std::launch::async, [&] { return ss.Wait(-1, true); });
  ss.WakeUp();
  EXPECT_TRUE(waiting.get());
  // A wake-up given before the wait is not lost either.
  ss.WakeUp();
  EXPECT_TRUE(ss.Wait(-1, false));
}

TEST(PhysicalSocketServerTest, OnlyStreamAndDatagramSocketsAreMade) {
  PhysicalSocketServer ss;
  EXPECT_NE(ss.CreateAsyncSocket(SOCK_STREAM), nullptr);
  EXPECT_NE(ss.CreateAsyncSocket(SOCK_DGRAM), nullptr);
  EXPECT_EQ(ss.CreateAsyncSocket(SOCK_RAW), nullptr);
  EXPECT_EQ(ss.DispatcherCountForTesting(), 1u); // only the wake-up is left
}

// Records one socket's events on the loop thread; any thread reads.
class Probe : public HasSlots {
public:
  explicit Probe(AsyncSocket* s) { Attach(s); }
  void Attach(AsyncSocket* s) {
    s->SignalReadEvent.Connect(this, &Probe::OnRead);
    s->SignalWriteEvent.Connect(this, &Probe::OnWrite);
    s->SignalConnectEvent.Connect(this, &Probe::OnConnect);
    s->SignalCloseEvent.Connect(this, &Probe::OnClose);
  }

  // Bytes asked per read event (the socket is read once per event).
  size_t read_size = 65536;
  // Runs inside the named event, after it was recorded.
  std::function<void(AsyncSocket*)> on_read, on_close;

  std::atomic<int> reads{0}, writes{0}, connects{0}, closes{0};
  std::atomic<int> close_error{-1};
  std::atomic<size_t> bytes_at_close{0};

  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }

private:
  void OnRead(AsyncSocket* s) {
    ++reads;
    std::string buf(read_size, '\0');
    const int n = s->Recv(buf.data(), buf.size());
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      data_.append(buf.data(), static_cast<size_t>(n));
    }
    if (on_read)
      on_read(s);
  }
  void OnWrite(AsyncSocket*) { ++writes; }
  void OnConnect(AsyncSocket*) { ++connects; }
  void OnClose(AsyncSocket*, int err) {
    bytes_at_close = data().size();
    close_error = err;
    ++closes;
    if (on_close)
      on_close(nullptr);
  }

  std::mutex mutex_;
  std::string data_;
};

class SocketTest : public LoopFixture {
protected:
  void TearDown() override {
    Invoke([this] {
      accepted_.clear();
      client_.reset();
      listener_.reset();
    });
    LoopFixture::TearDown();
  }

  SocketServer* ss() { return thread_->socketserver(); }

  // A listening socket on the loop; returns its port.
  uint16_t Listen() {
    return Invoke([this] {
      listener_ = ss()->CreateAsyncSocket(SOCK_STREAM);
      EXPECT_EQ(listener_->Bind(SocketAddress(0x7F000001, 0)), 0);
      EXPECT_EQ(listener_->Listen(8), 0);
      return listener_->GetLocalAddress().port();
    });
  }
  // Accepts a connection that the peer has completed already. Loop thread.
  AsyncSocket* AcceptOnLoop() {
    std::unique_ptr<AsyncSocket> s;
    while (s == nullptr)
      s = listener_->Accept(nullptr);
    accepted_.push_back(std::move(s));
    return accepted_.back().get();
  }

  std::unique_ptr<AsyncSocket> listener_;
  std::unique_ptr<AsyncSocket> client_;
  std::vector<std::unique_ptr<AsyncSocket>> accepted_;
};

TEST_F(SocketTest, ConnectThenWritableThenDataBothWays) {
  test::RawListener peer;
  std::unique_ptr<Probe> probe;
  Invoke([&] {
    client_ = ss()->CreateAsyncSocket(SOCK_STREAM);
    probe = std::make_unique<Probe>(client_.get());
    EXPECT_EQ(client_->Connect(SocketAddress(0x7F000001, peer.port())), -1);
    EXPECT_TRUE(IsBlockingError(client_->GetError()));
    EXPECT_EQ(client_->GetState(), AsyncSocket::CS_CONNECTING);
  });
  const int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return probe->connects == 1 && probe->writes >= 1; }));
  EXPECT_EQ(Invoke([&] { return client_->GetState(); }), AsyncSocket::CS_CONNECTED);
  ASSERT_TRUE(test::WriteAll(fd, "ping"));
  ASSERT_TRUE(WaitUntil([&] { return probe->data() == "ping"; }));
  EXPECT_EQ(Invoke([&] { return client_->Send("pong", 4); }), 4);
  char buf[4];
  ASSERT_TRUE(test::ReadExact(fd, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "pong");
  close(fd);
  ASSERT_TRUE(WaitUntil([&] { return probe->closes == 1; }));
  EXPECT_EQ(probe->close_error, 0);
  Invoke([&] { client_.reset(); });
}

TEST_F(SocketTest, CloseEventComesOnlyAfterEveryByteWasRead) {
  const uint16_t port = Listen();
  std::unique_ptr<Probe> probe;
  const std::string payload(200000, 'z');
  const int fd = test::RawConnect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::WriteAll(fd, payload));
  close(fd); // sent, then closed at once
  AsyncSocket* s = nullptr;
  Invoke([&] {
    s = AcceptOnLoop();
    probe = std::make_unique<Probe>(s);
    probe->read_size = 1000; // many read events before the data is drained
  });
  ASSERT_TRUE(WaitUntil([&] { return probe->closes == 1; }));
  EXPECT_EQ(probe->bytes_at_close.load(), payload.size());
  EXPECT_EQ(probe->close_error, 0);
  EXPECT_EQ(Invoke([&] { return s->GetState(); }), AsyncSocket::CS_CLOSED);
}

TEST_F(SocketTest, ConnectToAClosedPortEndsInACloseEventWithTheError) {
  std::unique_ptr<Probe> probe;
  Invoke([&] {
    client_ = ss()->CreateAsyncSocket(SOCK_STREAM);
    probe = std::make_unique<Probe>(client_.get());
    client_->Connect(SocketAddress(0x7F000001, test::ClosedPort(SOCK_STREAM)));
  });
  ASSERT_TRUE(WaitUntil([&] { return probe->closes == 1; }));
  EXPECT_EQ(probe->close_error, ECONNREFUSED);
  EXPECT_EQ(probe->connects, 0);
}

TEST_F(SocketTest, AnAddressThatDoesNotResolveIsNotConnectedToThisMachine) {
  Invoke([&] {
    client_ = ss()->CreateAsyncSocket(SOCK_STREAM);
    // Resolution fails locally (label too long): IP stays 0, which the OS
    // would otherwise take as "this host".
    EXPECT_EQ(client_->Connect(SocketAddress(std::string(64, 'a') + ".invalid", 80)), -1);
    EXPECT_EQ(client_->GetError(), EADDRNOTAVAIL);
    EXPECT_EQ(client_->GetState(), AsyncSocket::CS_CLOSED);
  });
}

TEST_F(SocketTest, ClosingInsideTheReadEventSuppressesTheRestOfThatRound) {
  const uint16_t port = Listen();
  const int fd = test::RawConnect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::WriteAll(fd, "data"));
  std::unique_ptr<Probe> probe;
  // Accepted with data already waiting: its first poll round reports read
  // and write together. The read handler closes; the write must not follow.
  Invoke([&] {
    probe = std::make_unique<Probe>(AcceptOnLoop());
    probe->on_read = [](AsyncSocket* sock) { sock->Close(); };
  });
  ASSERT_TRUE(WaitUntil([&] { return probe->reads == 1; }));
  Invoke([] {}); // one more loop turn
  EXPECT_EQ(probe->writes, 0);
  EXPECT_EQ(probe->closes, 0); // Close() itself signals nothing
  close(fd);
}

TEST_F(SocketTest, SocketsDestroyedInsideTheirOwnOrAnothersSignal) {
  const uint16_t port = Listen();
  const int fd1 = test::RawConnect(port);
  const int fd2 = test::RawConnect(port);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  ASSERT_TRUE(test::WriteAll(fd1, "one"));
  ASSERT_TRUE(test::WriteAll(fd2, "two"));
  std::unique_ptr<Probe> p1, p2;
  std::atomic<int> handlers_run{0};
  // Both become readable in the same round; whichever runs first destroys
  // both sockets, so exactly one handler runs and nothing touches freed
  // memory (ASan watches).
  Invoke([&] {
    p1 = std::make_unique<Probe>(AcceptOnLoop());
    p2 = std::make_unique<Probe>(AcceptOnLoop());
    auto destroy_all = [&](AsyncSocket*) {
      ++handlers_run;
      accepted_.clear();
    };
    p1->on_read = destroy_all;
    p2->on_read = destroy_all;
  });
  ASSERT_TRUE(WaitUntil([&] { return handlers_run >= 1; }));
  Invoke([] {});
  EXPECT_EQ(handlers_run, 1);

  // A socket destroyed inside its own close event.
  const int fd3 = test::RawConnect(port);
  ASSERT_GE(fd3, 0);
  std::unique_ptr<Probe> p3;
  Invoke([&] {
    p3 = std::make_unique<Probe>(AcceptOnLoop());
    p3->on_close = [&](AsyncSocket*) { accepted_.clear(); };
  });
  close(fd3);
  ASSERT_TRUE(WaitUntil([&] { return p3->closes == 1; }));
  EXPECT_TRUE(Invoke([&] { return accepted_.empty(); }));
  close(fd1);
  close(fd2);
}

TEST_F(SocketTest, DatagramSocketsIgnoreConnectionRefused) {
  Invoke([&] {
    client_ = ss()->CreateAsyncSocket(SOCK_DGRAM);
    ASSERT_EQ(client_->Connect(SocketAddress(0x7F000001, test::ClosedPort(SOCK_DGRAM))), 0);
  });
  // Each send provokes an ICMP "port unreachable" on loopback; none of them
  // may surface as an error of a later call.
  for (int i = 0; i < 5; ++i) {
    const int sent = Invoke([&] { return client_->Send("x", 1); });
    EXPECT_EQ(sent, 1) << "errno " << Invoke([&] { return client_->GetError(); });
  }
  Invoke([&] {
    char buf[8];
    EXPECT_EQ(client_->Recv(buf, sizeof(buf)), -1);
    EXPECT_TRUE(IsBlockingError(client_->GetError())) << client_->GetError();
  });
}

TEST_F(SocketTest, DispatcherIdsAreFreshPerDescriptorAndZeroWhenClosed) {
  Invoke([&] {
    auto a = ss()->CreateAsyncSocket(SOCK_STREAM);
    auto b = ss()->CreateAsyncSocket(SOCK_STREAM);
    auto* pa = static_cast<PhysicalSocket*>(a.get());
    auto* pb = static_cast<PhysicalSocket*>(b.get());
    const uint32_t first = pa->dispatcher_id();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, pb->dispatcher_id());
    pa->Close();
    EXPECT_EQ(pa->dispatcher_id(), 0u);
    pa->Bind(SocketAddress(0x7F000001, 0)); // reopens the descriptor
    EXPECT_NE(pa->dispatcher_id(), 0u);
    EXPECT_NE(pa->dispatcher_id(), first);
  });
}

} // namespace
} // namespace vod
