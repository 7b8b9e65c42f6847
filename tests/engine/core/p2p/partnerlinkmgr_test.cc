// The partner links of one engine against peers that speak protocol 22: the
// join handshake and its limits, chunk requests answered from the cache, and
// chunks from partners that are stored only when they are what was asked.
#include "engine/core/p2p/partnerlinkmgr.h"

#include <gtest/gtest.h>

#include "engine/base/byteorder.h"
#include "engine/platform/ticks.h"
#include "engine/wire/datapacket.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "tests/engine/core/p2p/p2pfixture.h"

namespace vod {
namespace {

using test::Id;
using test::KeyOf;
using test::MemoryCache;
using test::PublicPeer;

FileId File(uint8_t n) {
  FileId f;
  f.bytes.fill(n);
  return f;
}

constexpr uint32_t kLast = 5000; // bytes of the last chunk

PacketPtr PeerList(const FileId& file, const PeerId& me, const CPeerAddrInfo& own,
                   const std::vector<std::pair<PeerId, CPeerAddrInfo>>& peers) {
  PacketPtr p = CreatePacket(kProtoTracker, TRK_PEER_LIST);
  p->WriteFileId(file);
  p->WritePeerId(me);
  p->WritePeerAddrInfo(own);
  for (const auto& [id, info] : peers) {
    p->WritePeerId(id);
    p->WritePeerAddrInfo(info);
  }
  return p;
}

PacketPtr JoinAccept(const FileId& file, const PeerId& id, const ChunkBitmap& map) {
  PacketPtr p = BuildPeerJoinAccept(file, id);
  p->WriteBufferMap(map);
  return p;
}

PacketPtr ChunkData(const FileId& file_field, const ChunkKey& key, std::vector<uint8_t> bytes) {
  PacketPtr p = CreatePacket(kProtoPeer, PEER_CHUNK_DATA);
  p->WriteFileId(file_field);
  p->WriteChunkKey(key);
  p->WriteUInt32(static_cast<uint32_t>(bytes.size()));
  p->WriteBytes(bytes.data(), bytes.size());
  return p;
}

// An engine playing a file of 4 chunks (meta, two full, one of kLast bytes)
// that holds only the meta, joined with partner P (holding 1..3) and partner
// Q (holding nothing) through a tracker list; P has accepted, so chunk 1 has
// been asked of P.
class ExchangeTest : public ::testing::Test {
protected:
  // A fresh engine each time (a table test starts over per case).
  void SetUp() override {
    e_ = std::make_unique<test::TestEngine>();
    file_ = e_->cache.AddFile(kFile, 4, kLast, {});
    session_ = std::make_unique<test::WantingSession>(kFile, &e_->cache, &e_->overlay);
    e_->overlay.AddSession(session_.get());
    e_->overlay.OnPeerList(PeerList(kFile, e_->self.id, e_->self.own, {{kP, p_}, {kQ, q_}}));
    ASSERT_EQ(e_->links.link_count(), 2u);
    ASSERT_EQ(e_->transport.To(pk_, PEER_JOIN).size(), 1u);
    ChunkBitmap full(4);
    for (uint32_t i = 0; i < 4; ++i)
      full.Set(i, true);
    e_->Receive(JoinAccept(kFile, kP, full), pk_);
    e_->Receive(JoinAccept(kFile, kQ, ChunkBitmap(4)), qk_);
    ASSERT_EQ(Requests(pk_), std::vector<uint32_t>{1});
  }
  std::vector<uint32_t> Requests(const std::string& key) {
    std::vector<uint32_t> out;
    for (CMsgPacket* p : e_->transport.To(key, PEER_CHUNK_REQUEST))
      out.push_back(LoadLE32(p->payload().data() + 16));
    return out;
  }

  const FileId kFile = File(1);
  const PeerId kP = Id(0x11);
  const PeerId kQ = Id(0x22);
  const CPeerAddrInfo p_ = PublicPeer(0xCB007102, 8100);
  const CPeerAddrInfo q_ = PublicPeer(0xCB007103, 8100);
  const std::string pk_ = KeyOf(p_.global);
  const std::string qk_ = KeyOf(q_.global);
  std::unique_ptr<test::TestEngine> e_;
  CacheFile* file_ = nullptr;
  std::unique_ptr<test::WantingSession> session_;
};

TEST_F(ExchangeTest, TheRequestedChunkIsStoredAnnouncedAndTheNextOneAsked) {
  e_->Receive(ChunkData(kFile, {kFile, 1}, MemoryCache::Bytes(1, kHttpChunkSize)), pk_);
  EXPECT_TRUE(file_->IsHeld(1));
  EXPECT_EQ(session_->arrived, 0); // the memory cache does not notify; stored is what counts
  EXPECT_EQ(e_->transport.To(qk_, PEER_HAVE_CHUNK).size(), 1u); // Q lacks it
  EXPECT_TRUE(e_->transport.To(pk_, PEER_HAVE_CHUNK).empty());  // P has it
  EXPECT_EQ(Requests(pk_), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(e_->overlay.FindPartner(kFile, 1)->chunks_received, 1u);
  const TrafficSnapshot counted = e_->stats.Snapshot();
  ASSERT_EQ(counted.partners.size(), 2u);
  EXPECT_EQ(counted.partners[0].address, pk_);
  EXPECT_EQ(counted.partners[0].bytes_from, kHttpChunkSize);
}

// A chunk that is not exactly what was asked is never stored nor passed on.
TEST_F(ExchangeTest, ForgedChunksAreRefused) {
  struct Case {
    const char* name;
    FileId file_field;
    ChunkIndex index;
    std::vector<uint8_t> bytes;
    bool link_ends; // the partner answered our request with bad data
    uint64_t TrafficCounters::*counted;
  };
  std::vector<uint8_t> flipped = MemoryCache::Bytes(1, kHttpChunkSize);
  flipped[500] ^= 1;
  std::vector<uint8_t> oversized = MemoryCache::Bytes(1, kHttpChunkSize + 1);
  const Case cases[] = {
      {"wrong CRC", kFile, 1, flipped, true, &TrafficCounters::rejected_crc},
      {"oversized", kFile, 1, oversized, true, &TrafficCounters::rejected_size},
      {"short", kFile, 1, MemoryCache::Bytes(1, 100), true, &TrafficCounters::rejected_size},
      {"unrequested chunk", kFile, 2, MemoryCache::Bytes(2, kHttpChunkSize), false,
       &TrafficCounters::rejected_unrequested},
      {"other file field", File(9), 1, MemoryCache::Bytes(1, kHttpChunkSize), false,
       &TrafficCounters::rejected_unrequested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    e_->Receive(ChunkData(c.file_field, {kFile, c.index}, c.bytes), pk_);
    EXPECT_EQ(e_->cache.pushes, 0);
    EXPECT_FALSE(file_->IsHeld(c.index));
    const TrafficSnapshot counted = e_->stats.Snapshot();
    EXPECT_EQ(counted.totals.*c.counted, 1u);
    EXPECT_EQ(counted.totals.rejected_crc + counted.totals.rejected_size +
                  counted.totals.rejected_unrequested,
              1u);
    EXPECT_TRUE(e_->transport.To(qk_, PEER_HAVE_CHUNK).empty());
    EXPECT_EQ(e_->links.FindLinkByKey(pk_) == nullptr, c.link_ends);
    if (c.link_ends) {
      EXPECT_EQ(e_->transport.dropped, std::vector<std::string>{pk_});
      // The chunk may be asked elsewhere at once, and P waits for a retry.
      EXPECT_TRUE(file_->NeedsFetching(1));
      const CCandidate* cand = e_->overlay.FindOverlayForTesting(kFile)->FindCandidate(kP);
      ASSERT_NE(cand, nullptr);
      EXPECT_EQ(cand->state, CCandidate::kRetry);
    } else {
      EXPECT_TRUE(e_->links.FindLinkByKey(pk_)->request().has_value());
    }
  }
}

// A stream file has no sizes or CRCs to check against: a second from a
// partner is stored only when it parses as the second it was asked as.
TEST_F(ExchangeTest, StreamSecondsAreStoredOnlyWhenTheyParseAsTheirSecond) {
  const auto second = [](uint32_t index, size_t cut) {
    SecondChunk chunk;
    chunk.index = index;
    CDataPacket packet;
    packet.set_transport_kind(kTransportRtp);
    packet.SetFrame(0, std::vector<uint8_t>(16, 0x80));
    chunk.packets.push_back(packet);
    std::vector<uint8_t> bytes;
    AppendSecondChunk(chunk, &bytes);
    bytes.resize(bytes.size() - cut);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool stored;
  };
  const Case cases[] = {
      {"second 1", second(1, 0), true},
      {"second 2 sent as 1", second(2, 0), false},
      {"cut short", second(1, 3), false},
      {"not a second chunk", MemoryCache::Bytes(1, 300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ChunkCheck check;
    check.stream = true;
    file_->SetCheck(check);
    e_->Receive(ChunkData(kFile, {kFile, 1}, c.bytes), pk_);
    EXPECT_EQ(file_->IsHeld(1), c.stored);
    EXPECT_EQ(e_->links.FindLinkByKey(pk_) == nullptr, !c.stored);
  }
}

TEST_F(ExchangeTest, AnExpiredRequestIsAskedAgainAndASilentLinkEnds) {
  CPartnerLink* link = e_->links.FindLinkByKey(pk_);
  const uint32_t asked = link->request()->deadline - CPartnerLinkMgr::kRequestMs;
  e_->links.TickAt(asked + CPartnerLinkMgr::kRequestMs - 1);
  EXPECT_EQ(Requests(pk_).size(), 1u);
  e_->links.TickAt(asked + CPartnerLinkMgr::kRequestMs);
  EXPECT_EQ(Requests(pk_), (std::vector<uint32_t>{1, 1}));
  EXPECT_FALSE(e_->transport.To(pk_, PEER_KEEPALIVE).empty());
  const uint32_t heard = e_->links.FindLinkByKey(qk_)->last_receive(); // Q was heard last
  e_->links.TickAt(heard + CPartnerLinkMgr::kTimeoutMs - 1);
  EXPECT_NE(e_->links.FindLinkByKey(qk_), nullptr); // 20001 ms have not passed for Q
  e_->links.TickAt(heard + CPartnerLinkMgr::kTimeoutMs);
  EXPECT_EQ(e_->links.link_count(), 0u);
}

TEST_F(ExchangeTest, ABufferMapOfAnotherSizeIsRefused) {
  PacketPtr map = BuildPeerBufferMap(kFile);
  map->WriteBufferMap(ChunkBitmap(4000));
  e_->Receive(std::move(map), qk_);
  EXPECT_EQ(e_->overlay.FindPartner(kFile, 2)->bitmap.count(), 4u);
}

TEST_F(ExchangeTest, OneRequestIsServedPerDrainAndTheRestCancelled) {
  e_->cache.PushChunk({{kFile, 1}, MemoryCache::Bytes(1, kHttpChunkSize).data(), kHttpChunkSize});
  e_->cache.PushChunk({{kFile, 2}, MemoryCache::Bytes(2, kHttpChunkSize).data(), kHttpChunkSize});
  e_->links.OnPacket(BuildPeerChunkRequest({kFile, 1}), qk_, kLinkTransportTcp);
  e_->links.OnPacket(BuildPeerChunkRequest({kFile, 2}), qk_, kLinkTransportTcp);
  e_->links.OnPacket(BuildPeerChunkRequest({kFile, 3}), pk_, kLinkTransportTcp); // not held
  e_->links.HandleInbound();
  EXPECT_EQ(e_->transport.To(qk_, PEER_CHUNK_DATA).size(), 1u);
  EXPECT_EQ(e_->transport.To(qk_, PEER_CHUNK_CANCEL).size(), 1u);
  EXPECT_EQ(e_->transport.To(pk_, PEER_CHUNK_CANCEL).size(), 1u);
  EXPECT_EQ(e_->stats.Snapshot().totals.upload_bytes, kHttpChunkSize);
  // A transport that cannot take the data gets a cancel instead of silence.
  e_->transport.refuse = true;
  e_->Receive(BuildPeerChunkRequest({kFile, 2}), qk_);
  EXPECT_EQ(e_->transport.To(qk_, PEER_CHUNK_CANCEL).size(), 2u);
}

class JoinTest : public ::testing::Test {
protected:
  PacketPtr Join(const FileId& f, const PeerId& id) {
    return BuildPeerJoin(f, id, 0x01020304, 7000);
  }
  static std::string Addr(int i) { return "198.51.100." + std::to_string(i) + ":7000"; }
  uint8_t LastAnswer(const std::string& key) {
    uint8_t type = 0;
    for (auto& s : e_.transport.sent)
      if (s.key == key)
        type = s.packet->type();
    return type;
  }
  const FileId kFile = File(3);
  test::TestEngine e_;
};

TEST_F(JoinTest, AcceptsFiveIncomingForACachedFileAndRefusesTheRest) {
  e_.cache.AddFile(kFile, 3, kLast, {1});
  for (int i = 1; i <= 6; ++i)
    e_.Receive(Join(kFile, Id(static_cast<uint8_t>(i))), Addr(i));
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(LastAnswer(Addr(i)), PEER_JOIN_ACCEPT) << i;
  EXPECT_EQ(LastAnswer(Addr(6)), PEER_JOIN_REJECT);
  EXPECT_EQ(e_.overlay.CountPartners(kFile, CPartnerRecord::kIncoming), 5u);
}

TEST_F(JoinTest, RefusesUnknownFilesOurselvesAndPacketsBeforeAJoin) {
  e_.Receive(Join(File(4), Id(1)), Addr(1));
  EXPECT_EQ(LastAnswer(Addr(1)), PEER_JOIN_REJECT);
  EXPECT_EQ(e_.cache.FindFile(File(4)), nullptr); // no entry made for a stranger
  e_.cache.AddFile(kFile, 3, kLast, {1});
  e_.Receive(Join(kFile, e_.self.id), Addr(2));
  EXPECT_EQ(LastAnswer(Addr(2)), PEER_JOIN_REJECT);
  e_.Receive(BuildPeerChunkRequest({kFile, 1}), Addr(3)); // no link: dropped
  EXPECT_EQ(LastAnswer(Addr(3)), 0);
}

TEST_F(JoinTest, AnIdentityHeardFromKeepsItsLink) {
  e_.cache.AddFile(kFile, 3, kLast, {1});
  e_.Receive(Join(kFile, Id(7)), Addr(1));
  e_.Receive(Join(kFile, Id(7)), Addr(2)); // same peer, another address
  EXPECT_NE(e_.links.FindLinkByKey(Addr(1)), nullptr);
  EXPECT_EQ(e_.links.FindLinkByKey(Addr(2)), nullptr);
  EXPECT_EQ(LastAnswer(Addr(2)), 0); // nothing was accepted on it
}

} // namespace
} // namespace vod
