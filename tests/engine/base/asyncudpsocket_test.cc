// Datagrams queued from any thread and received on the loop.
#include "engine/base/asyncudpsocket.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/base/loopfixture.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::LoopFixture;
using test::WaitUntil;

// Collects datagrams on the loop thread. The mutex lets the test thread read them, and from_ keeps
// only the latest sender.
class DatagramSink : public HasSlots {
public:
  void OnPacket(const char* data, size_t len, const SocketAddress& from, AsyncUDPSocket*) {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.emplace_back(data, len);
    from_ = from;
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  SocketAddress from() {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> got_;
  SocketAddress from_;
};

class AsyncUDPSocketTest : public LoopFixture {
protected:
  void SetUp() override {
    LoopFixture::SetUp();
    // The sockets are created and bound on the loop thread, to loopback port 0, so the OS picks
    // the ports. The real addresses are read back afterwards. Only b_ feeds the sink.
    Invoke([this] {
      for (auto* s : {&a_, &b_}) {
        *s = std::make_unique<AsyncUDPSocket>(
            thread_->socketserver()->CreateAsyncSocket(SOCK_DGRAM));
        ASSERT_EQ((*s)->Bind(SocketAddress(0x7F000001, 0)), 0);
      }
      b_->SignalReadPacket.Connect(&sink_, &DatagramSink::OnPacket);
      a_addr_ = a_->GetLocalAddress();
      b_addr_ = b_->GetLocalAddress();
    });
  }
  void TearDown() override {
    // The sockets are destroyed on the loop before LoopFixture stops it.
    Invoke([this] {
      a_.reset();
      b_.reset();
    });
    LoopFixture::TearDown();
  }

  DatagramSink sink_;
  std::unique_ptr<AsyncUDPSocket> a_, b_;
  SocketAddress a_addr_, b_addr_;
};

TEST_F(AsyncUDPSocketTest, DatagramsQueuedFromOtherThreadsArriveWithTheirSender) {
  constexpr int kCount = 50;
  // SendTo from a thread that does not own the socket queues the datagram. A QueuedCount of 0 once
  // all have arrived shows the loop drained the queue.
  std::thread other([&] {
    for (int i = 0; i < kCount; ++i) {
      const std::string d = "d" + std::to_string(i);
      a_->SendTo(d.data(), d.size(), b_addr_);
    }
  });
  other.join();
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == kCount; }));
  const auto got = sink_.got();
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(got[i], "d" + std::to_string(i)); // loopback keeps the order
  EXPECT_EQ(sink_.from(), a_addr_);
  EXPECT_EQ(a_->QueuedCount(), 0u);
}

TEST_F(AsyncUDPSocketTest, OnTheOwningThreadADatagramGoesOutAtOnce) {
  Invoke([&] {
    // On the owning thread, nothing is queued, even momentarily.
    a_->SendTo("now", 3, b_addr_);
    EXPECT_EQ(a_->QueuedCount(), 0u);
    a_->SendTo("", 0, b_addr_); // an empty datagram is a datagram too
  });
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == 2; }));
  EXPECT_EQ(sink_.got(), (std::vector<std::string>{"now", ""}));
}

} // namespace
} // namespace vod
