// The overlay of one engine against candidates and partners speaking
// protocol 22 through its real partner links: the connect pass and its
// limits, the candidate table's bounds, gossip, wash-out, retry and
// forgetting, and the candidate requests sent to the tracker.
#include "engine/core/p2p/overlaymgr.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/core/cache/cachetrackersink.h"
#include "engine/platform/ticks.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "tests/engine/core/p2p/p2pfixture.h"

namespace vod {
namespace {

using test::KeyOf;

constexpr uint32_t kOwnIp = 0xCB007101; // FakeSelf's global address
constexpr uint32_t kLast = 5000;

FileId File(uint8_t n) {
  FileId f;
  f.bytes.fill(n);
  return f;
}

// Identities beyond 255: the number in the first two bytes.
PeerId Peer(uint32_t n) {
  PeerId id{};
  id.fill(0x55);
  id[0] = static_cast<uint8_t>(n >> 8);
  id[1] = static_cast<uint8_t>(n);
  return id;
}

// A peer behind this engine's NAT (same global IP, its own port) or behind
// another one.
CPeerAddrInfo Address(uint32_t n, bool same_nat) {
  CPeerAddrInfo info;
  info.local = SocketAddress(0xC0A80000 + n, 9000);
  info.global = SocketAddress(same_nat ? kOwnIp : 0xC6330000 + n, static_cast<uint16_t>(20000 + n));
  return info;
}

using Entry = std::pair<PeerId, CPeerAddrInfo>;

PacketPtr PeerList(const FileId& file, const PeerId& me, const CPeerAddrInfo& own,
                   const std::vector<Entry>& peers) {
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

// Takes the tracker's packets once it "knows its address".
class RecordingTracker : public CacheTrackerSink {
public:
  bool SendToTracker(CMsgPacket* packet) override {
    if (!known)
      return false;
    std::vector<uint8_t> bytes;
    packet->Serialize(&bytes);
    sent.push_back(ParsePacket(bytes));
    return true;
  }
  bool known = false;
  std::vector<PacketPtr> sent;
};

// What a forwarded PEER_GOSSIP carries.
struct Gossip {
  PeerId origin{};
  uint8_t ttl = 0;
  uint8_t hops = 0;
  uint32_t send_time = 0;
};

Gossip ReadGossip(CMsgPacket* p) {
  p->ReadFileId();
  Gossip g;
  g.origin = p->ReadPeerId();
  g.ttl = p->ReadUInt8();
  g.hops = p->ReadUInt8();
  g.send_time = p->ReadUInt32();
  return g;
}

// One engine: its overlay, real partner links, a memory cache holding a file
// of 4 chunks, a recording transport and tracker, and a session playing it.
struct OverlayNode {
  OverlayNode() {
    overlay_.SetLinkMgr(&links_);
    cache_.AddFile(kFile, 4, kLast, {1});
    session_ = std::make_unique<test::WantingSession>(kFile, &cache_, &overlay_);
  }
  ~OverlayNode() {
    links_.Close();
    overlay_.Close();
  }

  void Play() { overlay_.AddSession(session_.get()); }
  void List(const std::vector<Entry>& peers, const FileId& file = File(1)) {
    overlay_.OnPeerList(PeerList(file, self_.id, self_.own, peers));
  }
  // Candidates n .. n+count-1, behind our NAT or not.
  static std::vector<Entry> Peers(uint32_t n, uint32_t count, bool same_nat) {
    std::vector<Entry> out;
    for (uint32_t i = n; i < n + count; ++i)
      out.emplace_back(Peer(i), Address(i, same_nat));
    return out;
  }
  static std::string Key(uint32_t n, bool same_nat) { return KeyOf(Address(n, same_nat).global); }
  size_t Joins(uint32_t n, bool same_nat) {
    return transport_.To(Key(n, same_nat), PEER_JOIN).size();
  }
  // How many of candidates n .. n+count-1 were joined.
  uint32_t Joined(uint32_t n, uint32_t count, bool same_nat) {
    uint32_t joined = 0;
    for (uint32_t i = n; i < n + count; ++i)
      joined += Joins(i, same_nat) > 0 ? 1 : 0;
    return joined;
  }
  CFileOverlay* Overlay() { return overlay_.FindOverlayForTesting(kFile); }
  CCandidate* Candidate(uint32_t n) { return Overlay()->FindCandidate(Peer(n)); }
  // Hands a packet in from the peer at `key` as a transport would.
  void Receive(PacketPtr packet, const std::string& key) {
    links_.OnPacket(std::move(packet), key, kLinkTransportTcp);
    links_.HandleInbound();
  }
  std::vector<Gossip> GossipTo(const std::string& key) {
    std::vector<Gossip> out;
    for (CMsgPacket* p : transport_.To(key, PEER_GOSSIP))
      out.push_back(ReadGossip(p));
    return out;
  }
  size_t GossipSent() {
    size_t n = 0;
    for (auto& s : transport_.sent)
      n += s.packet->type() == PEER_GOSSIP ? 1 : 0;
    return n;
  }

  const FileId kFile = File(1);
  test::FakeSelf self_;
  test::MemoryCache cache_;
  test::RecordingTransport transport_;
  RecordingTracker tracker_;
  COverlayMgr overlay_{nullptr, &self_, &tracker_};
  CPartnerLinkMgr links_{nullptr, &self_, &cache_, &transport_, &overlay_};
  std::unique_ptr<test::WantingSession> session_;
};

class OverlayTest : public ::testing::Test, public OverlayNode {};

// A pass starts only below 15 outgoing partners; it joins other-NAT
// candidates only while at most 2 other-NAT partners exist (so up to 3), but
// every candidate behind our own NAT, even past 15.
TEST_F(OverlayTest, ConnectPassLimits) {
  struct Case {
    const char* name;
    uint32_t had_same, had_other; // outgoing partners before
    uint32_t new_same, new_other; // candidates in the next list
    uint32_t join_same, join_other;
  };
  const Case cases[] = {
      {"no partners yet", 0, 0, 5, 6, 5, 3},
      {"14 outgoing, 2 other-NAT", 12, 2, 4, 4, 4, 1},
      {"3 other-NAT already", 1, 3, 2, 2, 2, 0},
      {"15 outgoing: no pass", 15, 0, 3, 3, 0, 0},
      {"15 outgoing, 3 other-NAT: no pass", 12, 3, 3, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayNode t; // a fresh engine per case
    t.Play();
    // Other-NAT ones first: the limit is counted as partners are added.
    std::vector<Entry> before = Peers(100, c.had_other, false);
    for (const Entry& e : Peers(200, c.had_same, true))
      before.push_back(e);
    t.List(before);
    ASSERT_EQ(t.overlay_.CountOutgoing(kFile, false), c.had_same + c.had_other);
    ASSERT_EQ(t.overlay_.CountOutgoing(kFile, true), c.had_other);
    std::vector<Entry> next = Peers(300, c.new_other, false);
    for (const Entry& e : Peers(400, c.new_same, true))
      next.push_back(e);
    t.List(next);
    EXPECT_EQ(t.Joined(400, c.new_same, true), c.join_same);
    EXPECT_EQ(t.Joined(300, c.new_other, false), c.join_other);
    // The timer's pass adds nobody the list's pass left out.
    t.overlay_.RunTimerForTesting(COverlayMgr::kMsgPartnerTick);
    EXPECT_EQ(t.Joined(400, c.new_same, true), c.join_same);
    EXPECT_EQ(t.Joined(300, c.new_other, false), c.join_other);
  }
}

TEST_F(OverlayTest, NoPassForAFileNobodyPlays) {
  List(Peers(1, 3, true));
  EXPECT_EQ(Joined(1, 3, true), 0u);
  EXPECT_EQ(Candidate(1)->state, CCandidate::kNew);
  Play();
  overlay_.RunTimerForTesting(COverlayMgr::kMsgPartnerTick);
  EXPECT_EQ(Joined(1, 3, true), 3u);
}

// Past 100 candidates a new one takes the place of a waiting one (the first
// in identity order); with none waiting the table grows, up to its bound.
TEST_F(OverlayTest, CandidateTableEvictsAWaitingOneElseGrowsToItsBound) {
  Play();
  List(Peers(1, 2, true)); // joined
  for (uint32_t n : {1u, 2u})
    Receive(BuildPeerJoinReject(kFile), Key(n, true)); // now waiting for a retry
  ASSERT_EQ(Candidate(1)->state, CCandidate::kRetry);
  List(Peers(10, 98, false)); // 3 of them joined, the rest new
  ASSERT_EQ(Overlay()->candidates().size(), 100u);
  List(Peers(500, 1, false));
  EXPECT_EQ(Overlay()->candidates().size(), 100u);
  EXPECT_EQ(Candidate(1), nullptr); // the lower identity went
  ASSERT_NE(Candidate(2), nullptr);
  List(Peers(501, 1, false));
  EXPECT_EQ(Candidate(2), nullptr);
  EXPECT_EQ(Overlay()->candidates().size(), 100u);
  List(Peers(502, 1, false)); // nobody waits: the table grows
  EXPECT_EQ(Overlay()->candidates().size(), 101u);
  EXPECT_NE(Candidate(502), nullptr);
  List(Peers(1000, 1000, false));
  EXPECT_EQ(Overlay()->candidates().size(), CFileOverlay::kCandidateHardCap);
  // A known one keeps its place and takes its new address.
  const CPeerAddrInfo moved = Address(777, false);
  List({{Peer(502), moved}});
  EXPECT_EQ(Candidate(502)->address.global, moved.global);
}

class GossipTest : public OverlayTest {
protected:
  // Partners S (1), O (2) and X (3), all joined and accepted.
  void SetUp() override {
    Play();
    List(Peers(1, 3, true));
    for (uint32_t n = 1; n <= 3; ++n) {
      PacketPtr accept = BuildPeerJoinAccept(kFile, Peer(n));
      accept->WriteBufferMap(ChunkBitmap(4));
      Receive(std::move(accept), Key(n, true));
    }
    ASSERT_EQ(overlay_.PartnerLinks(kFile).size(), 3u);
  }
  void Hear(const PeerId& origin, uint8_t ttl, uint32_t send_time, uint32_t from = 1,
            const CPeerAddrInfo& record = Address(50, false)) {
    Receive(BuildPeerGossip(kFile, origin, ttl, 0, send_time, record), Key(from, true));
  }
};

TEST_F(GossipTest, NewerGossipIsForwardedOnceWithOneHopLess) {
  const PeerId g = Peer(50);
  Hear(g, 5, 1000);
  ASSERT_EQ(GossipSent(), 1u);
  EXPECT_TRUE(GossipTo(Key(1, true)).empty()); // never back to the sender
  std::vector<Gossip> out = GossipTo(Key(2, true));
  for (const Gossip& x : GossipTo(Key(3, true)))
    out.push_back(x);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].origin, g);
  EXPECT_EQ(out[0].ttl, 4);
  EXPECT_EQ(out[0].hops, 1);
  EXPECT_EQ(out[0].send_time, 1000u);

  Hear(g, 5, 1000, 2); // the same again, from another partner
  Hear(g, 5, 999);     // older
  EXPECT_EQ(GossipSent(), 1u);
  Hear(g, 1, 1001); // newer, but its last hop
  EXPECT_EQ(GossipSent(), 1u);
  Hear(g, 200, 1002); // a peer cannot make it travel further than we would
  ASSERT_EQ(GossipSent(), 2u);
  EXPECT_EQ(transport_.sent.back().packet->type(), PEER_GOSSIP);
  EXPECT_EQ(ReadGossip(transport_.sent.back().packet.get()).ttl, COverlayMgr::kGossipTtl - 1);
}

TEST_F(GossipTest, ForwardGoesNeitherToTheSenderNorToTheOrigin) {
  // O's own gossip heard through S: only X may have it.
  for (uint32_t t = 1; t <= 20; ++t)
    Hear(Peer(2), 5, t, 1);
  EXPECT_EQ(GossipTo(Key(3, true)).size(), 20u);
  EXPECT_TRUE(GossipTo(Key(1, true)).empty());
  EXPECT_TRUE(GossipTo(Key(2, true)).empty());
  // A partner is not made a candidate again.
  EXPECT_EQ(Candidate(2)->state, CCandidate::kJoined);
}

TEST_F(GossipTest, AnOriginBecomesACandidateButNeverOurselves) {
  Hear(Peer(60), 5, 10, 1, Address(60, true));
  ASSERT_NE(Candidate(60), nullptr);
  EXPECT_EQ(Candidate(60)->state, CCandidate::kNew);
  overlay_.RunTimerForTesting(COverlayMgr::kMsgPartnerTick);
  EXPECT_EQ(Joins(60, true), 0u); // gossip alone does not make it joined
  List({{Peer(60), Address(60, true)}});
  EXPECT_EQ(Joins(60, true), 1u); // the tracker names it: now it is

  const size_t sent = GossipSent();
  Hear(self_.id, 5, 10);
  EXPECT_EQ(Overlay()->FindCandidate(self_.id), nullptr);
  EXPECT_EQ(GossipSent(), sent); // our own gossip is not passed on
  // The tracker gives us another identity; lists naming it are skipped.
  const PeerId renamed = Peer(999);
  overlay_.OnPeerList(PeerList(kFile, renamed, self_.own, {{renamed, Address(61, true)}}));
  EXPECT_EQ(self_.id, renamed);
  EXPECT_EQ(Overlay()->FindCandidate(renamed), nullptr);
  Hear(renamed, 5, 11);
  EXPECT_EQ(Overlay()->FindCandidate(renamed), nullptr);
}

// A peer inventing origins fills neither the gossip memory nor the
// candidate table without end, and what gossip alone taught is forgotten.
TEST_F(GossipTest, GossipMemoryAndGossipCandidatesAreBoundedAndExpire) {
  for (uint32_t n = 100; n < 100 + 2 * CFileOverlay::kGossipMemoryCap; ++n)
    Hear(Peer(n), 5, 1, 1, Address(n, false));
  EXPECT_EQ(Overlay()->gossip_memory_size(), CFileOverlay::kGossipMemoryCap);
  EXPECT_EQ(Overlay()->candidates().size(), CFileOverlay::kCandidateSoftCap + 1);
  List(Peers(90, 1, true)); // named by the tracker: kept
  Overlay()->Expire(Time() + CFileOverlay::kForgetMs + 1);
  EXPECT_EQ(Overlay()->gossip_memory_size(), 0u);
  EXPECT_EQ(Overlay()->candidates().size(), 4u); // the three partners and 90
  EXPECT_NE(Candidate(90), nullptr);
}

// Send times are ticks that wrap: a time just past the wrap is newer.
TEST_F(GossipTest, SendTimesCompareAcrossTheWrap) {
  Hear(Peer(50), 5, 0xFFFFFFF0u);
  Hear(Peer(50), 5, 0x10);
  EXPECT_EQ(GossipSent(), 2u);
  Hear(Peer(50), 5, 0xFFFFFFF8u); // before the wrap: older
  EXPECT_EQ(GossipSent(), 2u);
}

TEST_F(GossipTest, TheTimerSendsOurGossipToEveryPartnerOfAPlayedFile) {
  overlay_.RunTimerForTesting(COverlayMgr::kMsgPartnerTick);
  for (uint32_t n = 1; n <= 3; ++n) {
    const std::vector<Gossip> g = GossipTo(Key(n, true));
    ASSERT_EQ(g.size(), 1u) << n;
    EXPECT_EQ(g[0].origin, self_.id);
    EXPECT_EQ(g[0].ttl, COverlayMgr::kGossipTtl);
    EXPECT_EQ(g[0].hops, 0);
    EXPECT_FALSE(transport_.To(Key(n, true), PEER_BUFFER_MAP).empty()) << n;
  }
}

// Wash-out happens only with 15 or more outgoing partners, and only to
// partners that exchanged nothing in the period; the others start a new one.
TEST_F(OverlayTest, WashOutTakesOnlyIdlePartnersAndOnlyWhenThereAreMany) {
  Play();
  List(Peers(1, 14, true));
  overlay_.RunTimerForTesting(COverlayMgr::kMsgWashOut);
  EXPECT_EQ(overlay_.CountOutgoing(kFile, false), 14u);

  List(Peers(15, 1, true));
  ASSERT_EQ(overlay_.CountOutgoing(kFile, false), 15u);
  const std::vector<uint32_t> ids = overlay_.PartnerLinks(kFile);
  overlay_.FindPartner(kFile, ids[0])->chunks_sent_in_period = 1;
  overlay_.FindPartner(kFile, ids[1])->chunks_received_in_period = 2;
  // Partner 3's link also serves another file: it stays for that one.
  const FileId other = File(2);
  cache_.AddFile(other, 4, kLast, {1});
  links_.JoinFile(other, ids[2]);
  overlay_.RunTimerForTesting(COverlayMgr::kMsgWashOut);

  EXPECT_EQ(overlay_.PartnerLinks(kFile), (std::vector<uint32_t>{ids[0], ids[1]}));
  for (uint32_t id : {ids[0], ids[1]}) {
    const CPartnerRecord* r = overlay_.FindPartner(kFile, id);
    EXPECT_EQ(r->chunks_sent_in_period + r->chunks_received_in_period, 0u);
  }
  EXPECT_EQ(Overlay()->candidates().size(), 2u); // the idle ones are forgotten
  EXPECT_EQ(Candidate(4), nullptr);
  EXPECT_EQ(transport_.dropped.size(), 12u);
  ASSERT_NE(links_.GetLink(ids[2]), nullptr);
  EXPECT_EQ(links_.GetLink(ids[2])->joined_files(), std::set<FileId>{other});
  // Two partners left, both idle now: too few to wash out.
  overlay_.RunTimerForTesting(COverlayMgr::kMsgWashOut);
  EXPECT_EQ(overlay_.PartnerLinks(kFile).size(), 2u);
}

// A candidate whose partner goes waits 180 s for a retry; the third time it
// goes it is forgotten.
TEST_F(OverlayTest, ACandidateIsRetriedAfter180sAndForgottenAfterThreeFailures) {
  Play();
  List(Peers(1, 1, true));
  ASSERT_EQ(Joins(1, true), 1u);
  for (uint32_t failure = 1; failure <= 3; ++failure) {
    SCOPED_TRACE(failure);
    const uint32_t before = Time();
    Receive(BuildPeerJoinReject(kFile), Key(1, true));
    if (failure == 3)
      break;
    CCandidate* c = Candidate(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, CCandidate::kRetry);
    EXPECT_EQ(c->failures, failure);
    EXPECT_GE(TimeDiff(c->retry_tick, before), CFileOverlay::kRetryMs);
    EXPECT_LE(TimeDiff(c->retry_tick, Time()), CFileOverlay::kRetryMs);
    overlay_.ConnectCandidates(kFile);
    EXPECT_EQ(Joins(1, true), failure); // not before its retry tick
    c->retry_tick = Time() - 1;         // as if 180 s had passed
    overlay_.ConnectCandidates(kFile);
    EXPECT_EQ(Joins(1, true), failure + 1);
    EXPECT_EQ(c->state, CCandidate::kJoined);
  }
  EXPECT_EQ(Candidate(1), nullptr);
  overlay_.ConnectCandidates(kFile);
  EXPECT_EQ(Joins(1, true), 3u);
  // A timed-out link counts the same way.
  List(Peers(2, 1, true));
  links_.RemoveLink(links_.FindLinkByIdentity(Peer(2)));
  EXPECT_EQ(Candidate(2)->state, CCandidate::kRetry);
}

// Candidates are asked for when a session starts (again each second until
// the tracker's address is known), every 60 s for a played file, and the 1 s
// timer repeats the request every 60 s while the file has no partners.
TEST_F(OverlayTest, CandidateRequestsWaitForTheTrackerAndRepeat) {
  Play();
  EXPECT_TRUE(tracker_.sent.empty());
  overlay_.RunTimerForTesting(COverlayMgr::kMsgOwedRequest);
  EXPECT_TRUE(tracker_.sent.empty());
  tracker_.known = true;
  overlay_.RunTimerForTesting(COverlayMgr::kMsgOwedRequest);
  ASSERT_EQ(tracker_.sent.size(), 1u);
  CMsgPacket* request = tracker_.sent[0].get();
  EXPECT_EQ(request->type(), TRK_PEER_REQUEST);
  EXPECT_EQ(request->ReadFileId(), kFile);
  EXPECT_EQ(request->ReadPeerId(), self_.id);
  overlay_.RunTimerForTesting(COverlayMgr::kMsgOwedRequest);
  EXPECT_EQ(tracker_.sent.size(), 1u);
  Overlay()->last_peer_request -= COverlayMgr::kPeerRequestMs; // a minute on
  overlay_.RunTimerForTesting(COverlayMgr::kMsgOwedRequest);
  EXPECT_EQ(tracker_.sent.size(), 2u);

  List(Peers(1, 1, true)); // a partner now
  Overlay()->last_peer_request -= COverlayMgr::kPeerRequestMs;
  overlay_.RunTimerForTesting(COverlayMgr::kMsgOwedRequest);
  EXPECT_EQ(tracker_.sent.size(), 2u);
  overlay_.RunTimerForTesting(COverlayMgr::kMsgPeerRequest);
  EXPECT_EQ(tracker_.sent.size(), 3u);
  // A file nobody plays is not asked about.
  overlay_.RemoveSession(session_.get());
  overlay_.RunTimerForTesting(COverlayMgr::kMsgPeerRequest);
  EXPECT_EQ(tracker_.sent.size(), 3u);
}

} // namespace
} // namespace vod
