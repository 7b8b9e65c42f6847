/*
 * Tests the raw datagram helpers and CRawChannel, which shares one UDP port between UDT and raw
 * datagrams. The cases show that a datagram is raw when it has at least 16 bytes, carries type 77
 * in bits 16 to 30 of big-endian word 0 and has bit 31 set in word 3; bit 31 and the low 16 bits
 * of word 0 are ignored. The fixture opens a channel on a free port, takes over the socket left
 * for UDT so it can read what the kernel filter passed there, and wraps the raw socket in a
 * CRawDatagramCC endpoint with sender id 0x1234 that delivers to a Collector. Datagrams come from
 * a plain UDP socket, and the raw side is read only when a test calls Drain.
 */
#include "engine/udtsrv/rawchannel.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/udtsrv/rawdatagramcc.h"
#include "engine/wire/rawdatagram.h"
#include "tests/support/freeport.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::WaitUntil;

// A plain UDP socket on a loopback port of its own.
class UdpClient {
public:
  // Binding to port 0 on loopback and reading the address back gives each client a distinct, known
  // sender to compare against.
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    SocketAddress("127.0.0.1", 0).ToSockAddr(&a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_.FromSockAddr(a);
  }
  ~UdpClient() { ::close(fd_); }
  void SendTo(const std::vector<uint8_t>& bytes, uint16_t port) {
    sockaddr_in a{};
    SocketAddress("127.0.0.1", port).ToSockAddr(&a);
    ASSERT_EQ(
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
        static_cast<ssize_t>(bytes.size()));
  }
  // One datagram, or nothing within a generous wait.
  std::optional<std::vector<uint8_t>> Receive(SocketAddress* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 5 s; the 70000-byte buffer is larger than any UDP datagram, so a received
    // datagram is never truncated.
    if (::poll(&p, 1, 5000) != 1)
      return std::nullopt;
    std::vector<uint8_t> buf(70000);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0)
      return std::nullopt;
    if (from != nullptr)
      from->FromSockAddr(a);
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  const SocketAddress& address() const { return address_; }

private:
  int fd_ = -1;
  SocketAddress address_;
};

class Collector : public CRawDatagramReceiver {
public:
  // Each delivery copies the payload, since the span is only guaranteed for the call, and records
  // the sender at the same index.
  void OnRawDatagram(std::span<const uint8_t> message, const SocketAddress& from) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(message.begin(), message.end());
    senders_.push_back(from);
  }
  // Every accessor takes the mutex and returns a copy, so a test reads a consistent snapshot.
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  std::vector<std::vector<uint8_t>> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  SocketAddress sender(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_.at(i);
  }

private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> messages_;
  std::vector<SocketAddress> senders_;
};

// Words 1 and 2 stay zero and the body follows the 16 header bytes; Header(77u << 16, 0x80000001u,
// {9}) gives 17 bytes: 00 4D 00 00, eight zeros, 80 00 00 01, 09.
std::vector<uint8_t> Header(uint32_t word0, uint32_t word3, std::vector<uint8_t> body) {
  // Sized once: GCC 12 at -O2 sees a bounds fault in an insert after the
  // header that cannot happen.
  std::vector<uint8_t> d(16 + body.size());
  StoreBE32(d.data(), word0);
  StoreBE32(d.data() + 12, word3);
  std::copy(body.begin(), body.end(), d.begin() + 16);
  return d;
}

// Dropping the last byte of a header-only datagram gives 15 bytes, one short of a header.
std::vector<uint8_t> Shortened(std::vector<uint8_t> d) {
  d.pop_back();
  return d;
}

TEST(RawDatagramTest, RecognisedByTypeAndNegativeDestination) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool raw;
  } cases[] = {
      {"as sent", Header(77u << 16, 0x80000001u, {9}), true},
      {"header only", Header(77u << 16, 0x80000000u, {}), true},
      {"control flag set", Header(0x80000000u | (77u << 16), 0x80000001u, {}), true},
      {"low bits ignored", Header((77u << 16) | 0x1234, 0x80000001u, {}), true},
      {"positive destination", Header(77u << 16, 0x00000001u, {}), false},
      {"other type", Header(76u << 16, 0x80000001u, {}), false},
      {"type in bit 31 only", Header(0x80000000u, 0x80000001u, {}), false},
      {"fifteen bytes", Shortened(Header(77u << 16, 0x80000001u, {})), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRawDatagram(c.datagram), c.raw) << c.name;
    // RawPayload is empty for a non-raw datagram and otherwise is everything after the 16-byte
    // header.
    EXPECT_EQ(RawPayload(c.datagram).size(), c.raw ? c.datagram.size() - 16 : 0u) << c.name;
  }
  uint8_t h[kRawHeaderBytes];
  // WriteRawHeader stores type 77 in word 0 and the socket id with bit 31 set in word 3:
  // 0x12345678 becomes 0x92345678, and RawSenderSocketId clears that bit again.
  WriteRawHeader(h, 0x12345678u);
  EXPECT_EQ(LoadBE32(h), 77u << 16);
  EXPECT_EQ(LoadBE32(h + 12), 0x92345678u);
  EXPECT_EQ(RawSenderSocketId(std::span<const uint8_t>(h, sizeof(h))), 0x12345678u);
}

class RawChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    // Up to five attempts, because a port that FreePort reports may be taken by someone else
    // before Open binds it.
    for (int i = 0; i < 5 && !channel_; ++i)
      channel_ = CRawChannel::Open(test::FreePort(SOCK_DGRAM), &error);
    ASSERT_TRUE(channel_) << error;
    // The fixture now owns the UDT-side descriptor and closes it in TearDown; reading it directly
    // shows what the filter left for UDT.
    udt_fd_ = channel_->TakeUdtSocket();
    endpoint_ = std::make_unique<CRawDatagramCC>(channel_->raw_fd(), 0x1234);
    ASSERT_TRUE(endpoint_->SetReceiver(&collector_));
  }
  void TearDown() override {
    if (udt_fd_ >= 0)
      ::close(udt_fd_);
  }
  // Reads the raw side (as the network loop does when it is readable) until
  // `done`.
  bool DrainRawUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      channel_->Drain(endpoint_.get());
      return done();
    });
  }
  // Everything that reached the socket meant for UDT so far.
  std::vector<std::vector<uint8_t>> DrainUdtSide() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(70000);
    for (;;) {
      // MSG_DONTWAIT makes recv fail once the socket is empty, which ends the loop with everything
      // queued so far.
      const ssize_t n = ::recv(udt_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0)
        return out;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
  }

  std::unique_ptr<CRawChannel> channel_;
  std::unique_ptr<CRawDatagramCC> endpoint_;
  Collector collector_;
  int udt_fd_ = -1;
};

// The kernel filter must send exactly the raw datagrams to the raw socket and
// leave UDT everything else, including datagrams too short to hold a header.
TEST_F(RawChannelTest, DemultiplexesByHeader) {
  struct Case {
    std::vector<uint8_t> datagram;
    bool raw;
  } cases[] = {
      {Header(77u << 16, 0x80000001u, {1}), true},
      {Header(0x80000000u | (77u << 16), 0x80000001u, {2}), true},
      {Header(77u << 16, 0x00000001u, {3}), false},   // a UDT data packet
      {Header(0x80000000u, 0x00000000u, {4}), false}, // a UDT handshake
      {Header(76u << 16, 0x80000001u, {5}), false},
      {{0x00, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00}, false}, // 7 bytes
      {{}, false},                                         // empty
  };
  UdpClient client;
  size_t raw = 0, udt = 0;
  for (const Case& c : cases) {
    client.SendTo(c.datagram, channel_->port());
    (c.raw ? raw : udt) += 1;
  }
  // The raw side is pulled with Drain, while the UDT side is read straight from its socket, so
  // each is waited for on its own.
  ASSERT_TRUE(DrainRawUntil([&] { return collector_.count() >= raw; }));
  std::vector<std::vector<uint8_t>> udt_side;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& d : DrainUdtSide())
      udt_side.push_back(d);
    return udt_side.size() >= udt;
  }));
  EXPECT_EQ(collector_.count(), raw);
  EXPECT_EQ(udt_side.size(), udt);
  const auto messages = collector_.messages();
  // Only the two raw cases arrive, with bodies 1 and 2 in the order sent.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], std::vector<uint8_t>{1});
  EXPECT_EQ(messages[1], std::vector<uint8_t>{2});
  EXPECT_EQ(collector_.sender(0), client.address());
  for (const auto& d : udt_side)
    EXPECT_FALSE(IsRawDatagram(d));
}

TEST_F(RawChannelTest, SendsFromThePortWithTheHeader) {
  UdpClient peer;
  const std::vector<uint8_t> message = {0x15, 0x00, 0x3A, 0x00, 0x00, 0x00, 0x00};
  ASSERT_TRUE(endpoint_->SendRaw(message, peer.address()));
  SocketAddress from;
  const auto got = peer.Receive(&from);
  ASSERT_TRUE(got);
  // The reply comes from the channel's port, so raw sends share the port UDT uses.
  EXPECT_EQ(from.port(), channel_->port());
  ASSERT_TRUE(IsRawDatagram(*got));
  EXPECT_EQ(RawSenderSocketId(*got), 0x1234u);
  const auto payload = RawPayload(*got);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), message);

  // A payload of exactly kRawMaxPayloadBytes is sent whole, growing by kRawHeaderBytes on the
  // wire; one byte more is refused, as is a default SocketAddress destination.
  std::vector<uint8_t> largest(kRawMaxPayloadBytes, 7);
  EXPECT_TRUE(endpoint_->SendRaw(largest, peer.address()));
  const auto big = peer.Receive();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kRawHeaderBytes + kRawMaxPayloadBytes);
  largest.push_back(7);
  EXPECT_FALSE(endpoint_->SendRaw(largest, peer.address()));
  EXPECT_FALSE(endpoint_->SendRaw(message, SocketAddress()));
}

TEST_F(RawChannelTest, OneReceiverAtATime) {
  Collector other;
  // A different receiver is refused while one is set, setting the same one again succeeds, and
  // null clears the slot.
  EXPECT_FALSE(endpoint_->SetReceiver(&other));
  EXPECT_TRUE(endpoint_->SetReceiver(&collector_)); // the same one again
  ASSERT_TRUE(endpoint_->SetReceiver(nullptr));
  UdpClient client;
  client.SendTo(Header(77u << 16, 0x80000001u, {1}), channel_->port());
  // With no receiver the datagram is still counted by received_count but reaches no collector.
  ASSERT_TRUE(DrainRawUntil([&] { return endpoint_->received_count() == 1; }));
  EXPECT_EQ(collector_.count(), 0u);
  ASSERT_TRUE(endpoint_->SetReceiver(&other));
  client.SendTo(Header(77u << 16, 0x80000001u, {2}), channel_->port());
  ASSERT_TRUE(DrainRawUntil([&] { return other.count() == 1; }));
}

// A flood is read in bounded batches, so that the loop also gets round to its
// UDT sockets; nothing is lost between batches.
TEST_F(RawChannelTest, DrainReadsAFloodInBoundedBatches) {
  constexpr size_t kBatch = 10;
  constexpr size_t kFlood = 25;
  UdpClient client;
  for (size_t i = 0; i < kFlood; ++i)
    client.SendTo(Header(77u << 16, 0x80000001u, {static_cast<uint8_t>(i)}), channel_->port());
  std::vector<size_t> batches;
  size_t total = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // With a limit of 10, the 25 queued datagrams need at least three non-empty batches, such as
    // 10, 10 and 5, and every batch must stay within the limit.
    const size_t n = channel_->Drain(endpoint_.get(), kBatch);
    if (n > 0)
      batches.push_back(n);
    total += n;
    return total >= kFlood;
  }));
  for (size_t n : batches)
    EXPECT_LE(n, kBatch);
  EXPECT_GE(batches.size(), 3u);
  EXPECT_EQ(total, kFlood);
  ASSERT_EQ(collector_.count(), kFlood);
  const auto messages = collector_.messages();
  // Batching must keep the send order, so message i holds the single byte i.
  for (size_t i = 0; i < kFlood; ++i)
    EXPECT_EQ(messages[i], std::vector<uint8_t>{static_cast<uint8_t>(i)});
}

// A port held by anyone, even by a socket that would share it, is not taken:
// joining another process's reuseport group would split its traffic.
TEST(RawChannelOpenTest, BusyPortIsRefused) {
  for (bool reuseport : {false, true}) {
    // Each round holds the port first with a plain socket, then with one that allows SO_REUSEPORT;
    // Open must fail both times with an error that mentions bind.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    if (reuseport)
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string error;
    EXPECT_FALSE(CRawChannel::Open(ntohs(a.sin_port), &error)) << reuseport;
    EXPECT_NE(error.find("bind"), std::string::npos) << error;
    ::close(fd);
  }
}

} // namespace
} // namespace vod
