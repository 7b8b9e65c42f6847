/*
 * Tests UDTTerminal's input framing and output queue without any sockets: bytes go in through
 * AppendInput, and ExtractPackets passes each whole packet to a callback, returning true when the
 * stream had to be cut. Serialized produces the wire bytes of a packet with a chosen payload
 * length, and Seen keeps protocol, type and length, so the delivered packets can be compared as
 * one list. The limit test relies on kMaxBufferedInput and kMaxReadBytes to size the largest
 * packet and the pieces it is fed in.
 */
#include "engine/udtsrv/udterminal.h"

#include <gtest/gtest.h>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"

namespace vod {
namespace {

std::vector<uint8_t> Serialized(uint16_t protocol, uint8_t type, size_t payload_bytes) {
  PacketPtr p = CreatePacket(protocol, type);
  for (size_t i = 0; i < payload_bytes; ++i)
    p->WriteUInt8(static_cast<uint8_t>(i));
  std::vector<uint8_t> bytes;
  p->Serialize(&bytes);
  return bytes;
}

struct Seen {
  uint16_t protocol;
  uint8_t type;
  uint32_t length;
  bool operator==(const Seen&) const = default;
};

class TerminalStreamTest : public ::testing::Test {
protected:
  std::vector<Seen> Extract() {
    std::vector<Seen> seen;
    // The cut flag is kept in cut_ for tests that check it after extracting.
    cut_ = terminal_.ExtractPackets([&](PacketPtr p) {
      seen.push_back({p->protocol(), p->type(), p->length()});
    });
    return seen;
  }
  UDTTerminal terminal_{SocketAddress("127.0.0.1", 7100), TerminalKind::kCommand};
  bool cut_ = false;
};

TEST_F(TerminalStreamTest, PacketsComeOutInOrderWhateverTheReadSizes) {
  std::vector<uint8_t> stream;
  for (const auto& part :
       {Serialized(kProtoPeer, PEER_JOIN, 40), Serialized(kProtoNat, NAT_REPLY, 0),
        Serialized(kProtoPeer, PEER_CHUNK_DATA, 3000)})
    stream.insert(stream.end(), part.begin(), part.end());
  const std::vector<Seen> expected = {
      {kProtoPeer, PEER_JOIN, 40}, {kProtoNat, NAT_REPLY, 0}, {kProtoPeer, PEER_CHUNK_DATA, 3000}};
  // Read sizes run from one byte to the whole stream, so headers and payloads are split at many
  // points and have to be carried across calls.
  for (size_t chunk : {size_t{1}, size_t{6}, size_t{7}, size_t{47}, size_t{1000}, stream.size()}) {
    UDTTerminal t(SocketAddress("127.0.0.1", 7100), TerminalKind::kCommand);
    std::vector<Seen> seen;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t n = std::min(chunk, stream.size() - at);
      t.AppendInput(std::span<const uint8_t>(stream).subspan(at, n));
      EXPECT_FALSE(t.ExtractPackets([&](PacketPtr p) {
        seen.push_back({p->protocol(), p->type(), p->length()});
      }));
    }
    EXPECT_EQ(seen, expected) << "chunk " << chunk;
    // Once the last packet is out, no bytes may remain buffered.
    EXPECT_EQ(t.buffered_input(), 0u) << "chunk " << chunk;
  }
}

TEST_F(TerminalStreamTest, IncompletePacketWaitsForItsLastByte) {
  const auto bytes = Serialized(kProtoPeer, PEER_HAVE_CHUNK, 20);
  // Everything except the final byte goes in, so nothing may come out yet and every byte stays
  // buffered.
  terminal_.AppendInput(std::span<const uint8_t>(bytes).first(bytes.size() - 1));
  EXPECT_TRUE(Extract().empty());
  EXPECT_EQ(terminal_.buffered_input(), bytes.size() - 1);
  terminal_.AppendInput(std::span<const uint8_t>(bytes).last(1));
  EXPECT_EQ(Extract(), (std::vector<Seen>{{kProtoPeer, PEER_HAVE_CHUNK, 20}}));
}

// The largest packet a peer may send is kept and delivered whole; a header
// announcing one byte more (or 4 GiB) is cut at once, before its bytes are
// buffered, and the terminal goes on reading what follows.
TEST_F(TerminalStreamTest, CutAtTheLimitAndOnePast) {
  // The payload size at which header plus payload fill kMaxBufferedInput exactly.
  constexpr size_t kLargest = UDTTerminal::kMaxBufferedInput - kPacketHeaderBytes;
  const auto largest = Serialized(kProtoPeer, PEER_CHUNK_DATA, kLargest);
  // The packet is fed in kMaxReadBytes pieces, as reads would deliver it, and nothing may come out
  // or be cut before the last piece.
  for (size_t at = 0; at < largest.size(); at += UDTTerminal::kMaxReadBytes) {
    const size_t n = std::min(UDTTerminal::kMaxReadBytes, largest.size() - at);
    terminal_.AppendInput(std::span<const uint8_t>(largest).subspan(at, n));
    if (at + n < largest.size()) {
      EXPECT_TRUE(Extract().empty());
      ASSERT_FALSE(cut_) << at;
    }
  }
  EXPECT_EQ(Extract(), (std::vector<Seen>{{kProtoPeer, PEER_CHUNK_DATA, kLargest}}));
  EXPECT_FALSE(cut_);
  // The buffer may grow by at most one read beyond the limit.
  EXPECT_LE(terminal_.input_capacity(),
            UDTTerminal::kMaxBufferedInput + UDTTerminal::kMaxReadBytes);

  for (uint32_t announced : {static_cast<uint32_t>(kLargest + 1), 0xFFFFFFFFu}) {
    std::vector<uint8_t> header = Serialized(kProtoPeer, PEER_CHUNK_DATA, 0);
    // Overwrites the little-endian length at bytes 3 to 6 of an empty packet with one byte past
    // the largest allowed, and then with 0xFFFFFFFF.
    StoreLE32(header.data() + 3, announced);
    terminal_.AppendInput(header);
    EXPECT_TRUE(Extract().empty());
    EXPECT_TRUE(cut_) << announced;
    EXPECT_EQ(terminal_.buffered_input(), 0u);
    // A cut drops the buffered input and releases its storage, leaving capacity 0.
    EXPECT_EQ(terminal_.input_capacity(), 0u);
    const auto next = Serialized(kProtoPeer, PEER_KEEPALIVE, 0);
    terminal_.AppendInput(next);
    // After the cut the terminal keeps reading, so the next packet is delivered normally.
    EXPECT_EQ(Extract(), (std::vector<Seen>{{kProtoPeer, PEER_KEEPALIVE, 0}}));
  }
}

TEST_F(TerminalStreamTest, QueuedOutputMovesBehindOwnBytes) {
  UDTTerminal pending(SocketAddress("127.0.0.1", 7100), TerminalKind::kCommand);
  const std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  terminal_.AppendOutput(a);
  pending.AppendOutput(b);
  // TakeOutputOf puts the other terminal's queued bytes after its own, 3 + 2 = 5, and leaves the
  // other empty, still pending and not live.
  terminal_.TakeOutputOf(&pending);
  EXPECT_EQ(terminal_.queued_output(), 5u);
  EXPECT_EQ(pending.queued_output(), 0u);
  EXPECT_TRUE(pending.pending());
  EXPECT_FALSE(pending.IsLive());
  // KeyOf renders the address as ip:port, including the highest port.
  EXPECT_EQ(UDTTerminal::KeyOf(SocketAddress("10.1.2.3", 65535)), "10.1.2.3:65535");
}

} // namespace
} // namespace vod
