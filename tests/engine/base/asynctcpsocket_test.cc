// Framing of AsyncTCPSocket over real loopback connections: frames split or
// batched across reads, the frame-length limit, data before close, sending,
// and pacing through the traffic meter.
#include "engine/base/asynctcpsocket.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/trafficmeter.h"
#include "tests/engine/base/loopfixture.h"
#include "tests/engine/base/rawsocket.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::Frame;
using test::LoopFixture;
using test::WaitUntil;

// Collects what one AsyncTCPSocket signals; any thread reads.
class Sink : public HasSlots {
public:
  void Attach(AsyncTCPSocket* s) {
    s->SignalReadPacket.Connect(this, &Sink::OnPacket);
    s->SignalConnect.Connect(this, &Sink::OnConnect);
    s->SignalClose.Connect(this, &Sink::OnClose);
  }
  std::vector<std::string> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  size_t count() { return packets().size(); }

  std::function<void(AsyncTCPSocket*)> on_packet; // runs inside the signal
  std::atomic<int> connects{0}, closes{0}, close_error{-1};
  std::atomic<size_t> packets_at_close{0};

private:
  void OnPacket(const char* data, size_t len, const SocketAddress&, AsyncTCPSocket* s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.emplace_back(data, len);
    }
    if (on_packet)
      on_packet(s);
  }
  void OnConnect(AsyncTCPSocket*) { ++connects; }
  void OnClose(AsyncTCPSocket*, int err) {
    packets_at_close = count();
    close_error = err;
    ++closes;
  }

  std::mutex mutex_;
  std::vector<std::string> packets_;
};

class AsyncTCPSocketTest : public LoopFixture {
protected:
  void TearDown() override {
    Invoke([this] { socket_.reset(); });
    if (peer_ >= 0)
      close(peer_);
    LoopFixture::TearDown();
  }

  // Connects a framed socket on the loop to a raw peer on this thread.
  void ConnectPair() {
    Invoke([this] {
      socket_ = std::make_unique<AsyncTCPSocket>(
          thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM), nullptr, &meter_);
      sink_.Attach(socket_.get());
      socket_->Connect(SocketAddress(0x7F000001, listener_.port()));
    });
    peer_ = listener_.Accept();
    ASSERT_GE(peer_, 0);
    ASSERT_TRUE(WaitUntil([&] { return sink_.connects == 1; }));
  }
  size_t InputSize() {
    return Invoke([this] { return socket_ ? socket_->GetInputSize() : 0; });
  }

  test::RawListener listener_;
  Sink sink_;          // declared before socket_: outlives it
  TrafficMeter meter_; // the socket's own, so a test's limits stay in it
  std::unique_ptr<AsyncTCPSocket> socket_;
  int peer_ = -1;
};

TEST_F(AsyncTCPSocketTest, FramesSplitAcrossReadsOrBatchedInOneAreDeliveredInOrder) {
  ConnectPair();
  // Length 10, but only 8 bytes follow at first: nothing is delivered.
  const std::string first = Frame("0123456789");
  ASSERT_TRUE(test::WriteAll(peer_, first.substr(0, 12)));
  ASSERT_TRUE(WaitUntil([&] { return InputSize() == 12; }));
  EXPECT_EQ(sink_.count(), 0u);
  ASSERT_TRUE(test::WriteAll(peer_, first.substr(12)));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() == 1; }));

  // A header split in the middle.
  const std::string second = Frame("abc");
  ASSERT_TRUE(test::WriteAll(peer_, second.substr(0, 2)));
  ASSERT_TRUE(WaitUntil([&] { return InputSize() == 2; }));
  ASSERT_TRUE(test::WriteAll(peer_, second.substr(2)));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() == 2; }));

  // Several frames, an empty one among them, in one write.
  ASSERT_TRUE(test::WriteAll(peer_, Frame("x") + Frame("") + Frame("yz") + Frame("")));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() == 6; }));
  EXPECT_EQ(sink_.packets(), (std::vector<std::string>{"0123456789", "abc", "x", "", "yz", ""}));
  EXPECT_EQ(InputSize(), 0u);
}

TEST_F(AsyncTCPSocketTest, APeerThatSendsThenClosesHasEveryFrameDeliveredFirst) {
  // The peer writes 40 KB and closes before the socket is even accepted:
  // data and end of stream sit in the receive buffer together, and paced
  // reads take them 10 KB at a time, so the close is known long before the
  // last frame is read.
  std::unique_ptr<AsyncSocket> listener;
  const uint16_t port = Invoke([&] {
    listener = thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
    listener->Bind(SocketAddress(0x7F000001, 0));
    listener->Listen(4);
    return listener->GetLocalAddress().port();
  });
  constexpr int kFrames = 10;
  std::string all;
  for (int i = 0; i < kFrames; ++i)
    all += Frame(std::string(4000, static_cast<char>('a' + i)));
  const int fd = test::RawConnect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::WriteAll(fd, all));
  close(fd);
  meter_.SetReceiveLimit(100000); // 10000 bytes per slice
  Invoke([&] {
    std::unique_ptr<AsyncSocket> accepted;
    while (accepted == nullptr)
      accepted = listener->Accept(nullptr);
    socket_ = std::make_unique<AsyncTCPSocket>(std::move(accepted), nullptr, &meter_);
    socket_->set_receive_paced(true);
    sink_.Attach(socket_.get());
  });
  ASSERT_TRUE(WaitUntil([&] { return sink_.closes == 1; }));
  EXPECT_EQ(sink_.packets_at_close.load(), static_cast<size_t>(kFrames));
  EXPECT_EQ(sink_.close_error, 0);
  const auto packets = sink_.packets();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(packets[kFrames - 1], std::string(4000, static_cast<char>('a' + kFrames - 1)));
  Invoke([&] { listener.reset(); });
}

TEST_F(AsyncTCPSocketTest, AFrameOverTheLimitClosesTheConnection) {
  ConnectPair();
  ASSERT_TRUE(test::WriteAll(peer_, Frame("ok")));
  uint8_t header[4];
  StoreBE32(header, AsyncTCPSocket::kMaxFrameLength + 1);
  ASSERT_TRUE(test::WriteAll(peer_, header, sizeof(header)));
  ASSERT_TRUE(WaitUntil([&] { return sink_.closes == 1; }));
  EXPECT_EQ(sink_.close_error, EMSGSIZE);
  EXPECT_EQ(sink_.packets(), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(test::ReadsEof(peer_)); // the peer sees the connection end
  EXPECT_EQ(Invoke([&] { return socket_->GetState(); }), AsyncSocket::CS_CLOSED);
}

TEST_F(AsyncTCPSocketTest, AFrameOfExactlyTheLimitIsDelivered) {
  ConnectPair();
  std::string payload(AsyncTCPSocket::kMaxFrameLength, 'm');
  payload.front() = 'F';
  payload.back() = 'L';
  ASSERT_TRUE(test::WriteAll(peer_, Frame(payload) + Frame("after")));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() == 2; }, std::chrono::seconds(120)));
  const auto packets = sink_.packets();
  EXPECT_EQ(packets[0].size(), AsyncTCPSocket::kMaxFrameLength);
  EXPECT_TRUE(packets[0] == payload);
  EXPECT_EQ(packets[1], "after");
  EXPECT_EQ(sink_.closes, 0);
}

TEST_F(AsyncTCPSocketTest, SendAndSendPacketPutFramesOnTheWire) {
  ConnectPair();
  const std::vector<uint8_t> header = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint8_t> payload = {'p', 'a', 'y'};
  const std::string big(3 * 1024 * 1024, 'b'); // more than the socket takes at once
  Invoke([&] {
    EXPECT_EQ(socket_->Send("hello", 5), 5);
    EXPECT_TRUE(socket_->SendPacket(header, payload));
    EXPECT_TRUE(socket_->SendPacket(header, {}));
    EXPECT_EQ(socket_->Send(big.data(), big.size()), static_cast<int>(big.size()));
  });
  const std::string expected = Frame("hello") + Frame("\x01\x02\x03\x04\x05\x06\x07pay") +
                               Frame("\x01\x02\x03\x04\x05\x06\x07") + Frame(big);
  std::string got(expected.size(), '\0');
  ASSERT_TRUE(test::ReadExact(peer_, got.data(), got.size()));
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(Invoke([&] { return socket_->GetOutputSize(); }), 0u);
}

TEST_F(AsyncTCPSocketTest, ASlotMayDestroyOrCloseTheSocketBetweenFrames) {
  ConnectPair();
  sink_.on_packet = [this](AsyncTCPSocket*) { socket_.reset(); };
  ASSERT_TRUE(test::WriteAll(peer_, Frame("1") + Frame("2") + Frame("3")));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() >= 1; }));
  Invoke([] {});
  EXPECT_EQ(sink_.packets(), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(test::ReadsEof(peer_));
}

TEST_F(AsyncTCPSocketTest, ASlotMayCloseTheSocketBetweenFrames) {
  ConnectPair();
  sink_.on_packet = [](AsyncTCPSocket* s) { s->Close(); };
  ASSERT_TRUE(test::WriteAll(peer_, Frame("1") + Frame("2")));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() >= 1; }));
  Invoke([] {});
  EXPECT_EQ(sink_.packets(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(sink_.closes, 0); // Close() is the owner's own doing: no signal
}

TEST_F(AsyncTCPSocketTest, PacedSocketsMoveEverythingInSlices) {
  ConnectPair();
  // 2 MB/s: 200 KB per 100 ms slice, so 600 KB takes several slices each way.
  meter_.SetSendLimit(2000000);
  meter_.SetReceiveLimit(2000000);
  const std::string chunk(102400, 'c');
  constexpr int kChunks = 6;
  const uint64_t sent_before = meter_.TotalSent();
  Invoke([&] {
    socket_->set_send_paced(true);
    socket_->set_receive_paced(true);
    for (int i = 0; i < kChunks; ++i)
      socket_->Send(chunk.data(), chunk.size());
  });
  std::string got((chunk.size() + 4) * kChunks, '\0');
  ASSERT_TRUE(test::ReadExact(peer_, got.data(), got.size()));
  // Counted right after the kernel took the bytes, so maybe after they arrived.
  EXPECT_TRUE(WaitUntil([&] { return meter_.TotalSent() - sent_before >= got.size(); }));

  std::string back;
  for (int i = 0; i < kChunks; ++i)
    back += Frame(chunk);
  ASSERT_TRUE(test::WriteAll(peer_, back));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() == static_cast<size_t>(kChunks); }));
}

} // namespace
} // namespace vod
