// The tracker over real loopback UDP, with each index back-end (memory, and a
// real Redis started for the suite): registration and TRK_ADDRESS, the
// identities it assigns and what a sender without one gets, peer lists,
// expiry by time-out, removals, the NAT relays and what they refuse, and
// malformed input at the parser limits.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/rawdatagram.h"
#include "servers/common/udpserverloop.h"
#include "servers/tracker/addresscookie.h"
#include "servers/tracker/memorypeerindex.h"
#include "servers/tracker/redispeerindex.h"
#include "servers/tracker/trackerserver.h"
#include "tests/servers/rawpeer.h"
#include "tests/servers/redisinstance.h"
#include "tests/support/freeport.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using servers::TrackerOptions;
using test::RawPeer;

constexpr int64_t kStart = 1'000'000'000;

struct Backend {
  const char* name;
  bool redis;
};

// One candidate of a TRK_PEER_LIST.
struct Listed {
  PeerId id;
  CPeerAddrInfo info;
};

struct PeerList {
  FileId file;
  PeerId self;
  CPeerAddrInfo self_info;
  std::vector<Listed> candidates;
};

PeerList ReadPeerList(CMsgPacket* p) {
  PeerList list;
  list.file = p->ReadFileId();
  list.self = p->ReadPeerId();
  list.self_info = p->ReadPeerAddrInfo();
  while (p->Remaining() > 0) {
    Listed l;
    l.id = p->ReadPeerId();
    l.info = p->ReadPeerAddrInfo();
    list.candidates.push_back(l);
  }
  return list;
}

PeerId MakeId(uint8_t n) {
  PeerId id{};
  id.fill(n);
  return id;
}

FileId MakeFile(uint8_t n) {
  FileId f;
  f.bytes.fill(n);
  f.bytes[0] = 0xF0;
  return f;
}

// The key of the trackers under test, so that a simulated engine can start
// with the identity it would have adopted from its first answer.
servers::AddressCookie::Key TestKey() {
  servers::AddressCookie::Key key;
  key.fill(0x42);
  return key;
}

const servers::AddressCookie& TestCookie() {
  static const servers::AddressCookie cookie(TestKey());
  return cookie;
}

// A simulated engine: a raw socket and the identity the tracker assigns
// there (or, `enrolled` false, one of its own that the tracker never gave).
struct Peer {
  explicit Peer(uint8_t n, bool enrolled = true)
      : id(enrolled ? TestCookie().For(socket.address()) : MakeId(n)) {
    own.local = SocketAddress(0x0A000000u + n, 8100);
    own.proxy = SocketAddress(0x7F000001, 1);
  }
  RawPeer socket;
  PeerId id;
  CPeerAddrInfo own;
};

class TrackerServerTest : public ::testing::TestWithParam<Backend> {
protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() { redis_.reset(); }

  void SetUp() override { Start(TrackerOptions{}); }
  void TearDown() override { StopServer(); }

  void Start(TrackerOptions options) {
    StopServer();
    if (!options.cookie_key)
      options.cookie_key = TestKey();
    options_ = options;
    std::unique_ptr<servers::PeerIndex> index;
    if (GetParam().redis) {
      if (redis_ == nullptr) {
        redis_ = std::make_unique<test::RedisInstance>();
        std::string error;
        if (!redis_->Start(&error)) {
          redis_.reset();
          GTEST_SKIP() << "no Redis: " << error;
        }
      }
      const std::string prefix = std::string("t") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 std::to_string(++generation_) + ":";
      index = std::make_unique<servers::RedisPeerIndex>("127.0.0.1", redis_->port(), prefix,
                                                        options.timeouts);
      // It connects in the background.
      ASSERT_TRUE(test::WaitUntil([&] { return index->healthy(); }));
    } else {
      index = std::make_unique<servers::MemoryPeerIndex>(options.timeouts);
    }
    loop_ = std::make_unique<servers::UdpServerLoop>();
    std::string error;
    ASSERT_TRUE(loop_->Open(SocketAddress(0x7F000001, 0), &error)) << error;
    server_ = std::make_unique<servers::TrackerServer>(
        std::move(index), options,
        [this](std::span<const uint8_t> b, const SocketAddress& to) { loop_->SendTo(b, to); },
        [this] { return now_.load(); });
    loop_->SetBatchDone([this] { server_->Flush(); });
    thread_ = std::thread([this] {
      loop_->Run([this](std::span<const uint8_t> d,
                        const SocketAddress& from) { server_->OnDatagram(d, from); },
                 [this] { server_->Expire(); }, 20);
    });
  }

  void StopServer() {
    StopLoop();
    server_.reset();
    loop_.reset();
  }

  SocketAddress tracker() const { return loop_->local_address(); }
  // The counters, read once the loop has stopped.
  servers::TrackerStats server_stats() {
    StopLoop();
    return server_->stats();
  }
  void StopLoop() {
    if (thread_.joinable()) {
      loop_->Stop();
      thread_.join();
    }
  }

  void Report(Peer& p, std::vector<FileId> files) {
    std::vector<TrkFileEntry> entries;
    for (const FileId& f : files)
      entries.push_back({f, "/course/a.flv", 7, true});
    p.socket.Send(*BuildTrkFileList(p.id, p.own, {}, entries, true), tracker());
  }
  void Status(Peer& p) { p.socket.Send(*BuildTrkStatus(p.id, p.own, {}), tracker()); }

  // Asks for `file` and returns the list (the barrier of many tests: the
  // tracker handles datagrams in order, so everything an earlier datagram
  // caused has been sent once this answer arrives).
  PeerList Ask(Peer& p, const FileId& file) {
    p.socket.Send(*BuildTrkPeerRequest(file, p.id, p.own), tracker());
    PacketPtr list = p.socket.ReceiveType(kProtoTracker, TRK_PEER_LIST);
    EXPECT_NE(list, nullptr);
    return list ? ReadPeerList(list.get()) : PeerList{};
  }

  // The identities listed for `file`, asked by `p` after a report (as an
  // engine does: only a registered peer gets candidates).
  std::vector<PeerId> Holders(Peer& p, const FileId& file) {
    Status(p);
    std::vector<PeerId> ids;
    for (const Listed& l : Ask(p, file).candidates)
      ids.push_back(l.id);
    return ids;
  }

  // Adopts the address the tracker reports, as an engine does.
  void LearnAddress(Peer& p) {
    PacketPtr address = p.socket.ReceiveType(kProtoTracker, TRK_ADDRESS);
    ASSERT_NE(address, nullptr);
    const uint32_t ip = address->ReadIPv4();
    const uint16_t port = address->ReadUInt16();
    p.own.global = SocketAddress(ip, port);
  }

  static std::unique_ptr<test::RedisInstance> redis_;
  static int generation_;
  TrackerOptions options_;
  std::atomic<int64_t> now_{kStart};
  std::unique_ptr<servers::UdpServerLoop> loop_;
  std::unique_ptr<servers::TrackerServer> server_;
  std::thread thread_;
};

std::unique_ptr<test::RedisInstance> TrackerServerTest::redis_;
int TrackerServerTest::generation_ = 0;

TEST_P(TrackerServerTest, RegisteredPeersAreListedWithTheAddressesTheTrackerSaw) {
  Peer a(1), b(2), c(3);
  const FileId file = MakeFile(1);
  Report(a, {file});
  LearnAddress(a);
  EXPECT_EQ(a.own.global, a.socket.address());
  now_ += 10;
  Report(b, {file, MakeFile(2)});

  Status(c);
  const PeerList list = Ask(c, file);
  EXPECT_EQ(list.file, file);
  EXPECT_EQ(list.self, c.id);
  EXPECT_EQ(list.self_info.global, c.socket.address()); // not the claimed 0.0.0.0:0
  EXPECT_EQ(list.self_info.local, c.own.local);
  ASSERT_EQ(list.candidates.size(), 2u);
  // Most recent report first; addresses as seen here, the rest as claimed.
  EXPECT_EQ(list.candidates[0].id, b.id);
  EXPECT_EQ(list.candidates[0].info.global, b.socket.address());
  EXPECT_EQ(list.candidates[0].info.local, b.own.local);
  EXPECT_EQ(list.candidates[1].id, a.id);
  EXPECT_EQ(list.candidates[1].info.global, a.socket.address());
  // A file nobody holds lists nobody.
  EXPECT_TRUE(Ask(c, MakeFile(9)).candidates.empty());
}

// A request whose sender has no identity from this tracker (a new engine, or
// a forged source) gets the list without candidates, no bigger than the
// request, and nothing else: the list carries the identity assigned to its
// address. Adopted, that identity registers it with a report and it is then
// listed to.
TEST_P(TrackerServerTest, ANewSenderGetsItsIdentityButNoCandidatesAndNoMoreBytesThanItSent) {
  Peer a(1), b(2), stranger(3, false);
  const FileId file = MakeFile(1);
  Report(a, {file});
  Report(b, {file});
  for (bool upnp : {false, true}) {
    SCOPED_TRACE(upnp);
    stranger.own.upnp_mapped = upnp;
    stranger.own.upnp = upnp ? SocketAddress(0x01020304, 99) : SocketAddress();
    PacketPtr request = BuildTrkPeerRequest(file, stranger.id, stranger.own);
    std::vector<uint8_t> sent(kRawHeaderBytes);
    WriteRawHeader(sent.data(), 1);
    request->Serialize(&sent);
    for (int round = 0; round < 2; ++round) {
      stranger.socket.SendBytes(sent, tracker());
      PacketPtr reply = stranger.socket.Receive();
      ASSERT_NE(reply, nullptr);
      ASSERT_EQ(reply->type(), TRK_PEER_LIST); // no TRK_ADDRESS before it
      std::vector<uint8_t> received(kRawHeaderBytes);
      reply->Serialize(&received);
      EXPECT_LE(received.size(), sent.size());
      const PeerList list = ReadPeerList(reply.get());
      EXPECT_TRUE(list.candidates.empty());
      EXPECT_EQ(list.self_info.global, stranger.socket.address());
      EXPECT_EQ(list.self, TestCookie().For(stranger.socket.address()));
    }
  }
  // Its own identity got it nothing; the assigned one registers it.
  stranger.own.upnp_mapped = false;
  stranger.own.upnp = SocketAddress();
  EXPECT_TRUE(Holders(a, file) == std::vector<PeerId>{b.id});
  stranger.id = Ask(stranger, file).self;
  EXPECT_EQ(Holders(stranger, file).size(), 2u);
  const servers::TrackerStats stats = server_stats();
  EXPECT_EQ(stats.trimmed_lists, 5u);
  EXPECT_EQ(stats.unproven, 5u);
}

// Reports and requests forged with a victim's source address (here a socket
// the attacker never reads) cannot earn the victim a full list, whatever
// identity they carry: the attacker's own (valid at its own address only),
// another peer's, or one made up. Each answer is a list without candidates no
// bigger than the datagram it answers, and nothing the forger sent is kept.
TEST_P(TrackerServerTest, ForgedReportsFromAVictimsAddressNeverEarnItAFullList) {
  Peer a(1), b(2), attacker(3);
  const FileId file = MakeFile(1);
  Report(a, {file});
  Report(b, {file});
  RawPeer victim;
  CPeerAddrInfo claim;
  claim.global = victim.address();
  size_t forged = 0;
  size_t smallest = SIZE_MAX;
  auto forge = [&](const CMsgPacket& packet) {
    std::vector<uint8_t> bytes(kRawHeaderBytes);
    WriteRawHeader(bytes.data(), 1);
    packet.Serialize(&bytes);
    smallest = std::min(smallest, bytes.size());
    victim.SendBytes(bytes, tracker());
    ++forged;
  };
  const std::vector<TrkFileEntry> entries = {{file, "/course/a.flv", 7, true}};
  for (const PeerId& id : {attacker.id, a.id, MakeId(0), MakeId(0x5A)}) {
    forge(*BuildTrkFileList(id, claim, {}, entries, true));
    forge(*BuildTrkFileAdd(file, id, claim, "/course/a.flv", 7, true));
    forge(*BuildTrkStatus(id, claim, {}));
    for (int i = 0; i < 3; ++i)
      forge(*BuildTrkPeerRequest(file, id, claim));
  }
  // Handled in order: all of it before this list, which does not list the
  // victim.
  std::vector<PeerId> listed = Holders(attacker, file);
  std::vector<PeerId> holders = {a.id, b.id};
  std::sort(listed.begin(), listed.end());
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(listed, holders);

  size_t answers = 0;
  while (PacketPtr reply = victim.Receive(std::chrono::milliseconds(0))) {
    ++answers;
    ASSERT_EQ(reply->type(), TRK_PEER_LIST); // never TRK_ADDRESS
    std::vector<uint8_t> received(kRawHeaderBytes);
    reply->Serialize(&received);
    EXPECT_LE(received.size(), smallest);
    EXPECT_TRUE(ReadPeerList(reply.get()).candidates.empty());
  }
  EXPECT_EQ(answers, forged);
}

// Forged sources cannot grow the tables without bound, in either back-end: a
// new identity or a new file entry past the bound is refused (nothing
// written) until expiry makes room; known ones are still refreshed.
TEST_P(TrackerServerTest, TablesAreBoundedUntilExpiryMakesRoom) {
  TrackerOptions options;
  options.timeouts.max_peers = 2;
  options.timeouts.max_file_entries = 3;
  Start(options);
  Peer a(1), b(2), c(3);
  const FileId f1 = MakeFile(1), f2 = MakeFile(2), f3 = MakeFile(3);
  Report(a, {f1, f2});
  Report(b, {f1}); // 2 peers, 3 entries
  Report(c, {f1}); // a third identity: refused
  Report(b, {f3}); // a fourth entry: refused
  EXPECT_EQ(Holders(a, f1), std::vector<PeerId>{b.id});
  EXPECT_TRUE(Holders(a, f3).empty());
  Report(b, {f1}); // a known entry is refreshed
  EXPECT_EQ(Holders(a, f1), std::vector<PeerId>{b.id});

  // Once everything has expired (the loop expires every 20 ms), c fits.
  now_ += options.timeouts.file_ms + 10;
  EXPECT_TRUE(test::WaitUntil([&] {
    Report(c, {f3});
    return Holders(a, f3) == std::vector<PeerId>{c.id};
  }));
}

// Redis hangs (SIGSTOP) mid-run: the tracker waits for it once, then answers
// every datagram at once with what it knows (lists without candidates);
// when Redis comes back it reconnects by itself and lists again.
TEST_P(TrackerServerTest, AHungRedisDoesNotStallTheLoopAndIsReconnected) {
  if (!GetParam().redis)
    GTEST_SKIP() << "Redis only";
  Peer a(1), b(2);
  const FileId file = MakeFile(1);
  Report(a, {file});
  ASSERT_EQ(Holders(b, file), std::vector<PeerId>{a.id});

  redis_->Signal(SIGSTOP);
  // Each request used to wait for Redis (a second per call, several calls
  // per request): this many would take minutes, longer than each answer is
  // waited for here.
  for (int i = 0; i < 30; ++i) {
    const PeerList list = Ask(b, file);
    EXPECT_TRUE(list.candidates.empty());
    EXPECT_EQ(list.self_info.global, b.socket.address());
  }
  redis_->Signal(SIGCONT);
  // The records written before the hang are still there.
  EXPECT_TRUE(test::WaitUntil([&] { return Holders(b, file) == std::vector<PeerId>{a.id}; }));
}

TEST_P(TrackerServerTest, APeerListHoldsAtMostTheConfiguredNumberAndNeverTheRequester) {
  TrackerOptions options;
  options.max_peers = 3;
  Start(options);
  const FileId file = MakeFile(1);
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint8_t i = 1; i <= 5; ++i) {
    peers.push_back(std::make_unique<Peer>(i));
    Report(*peers.back(), {file});
    LearnAddress(*peers.back()); // handled before the clock moves
    now_ += 1;
  }
  const std::vector<PeerId> listed = Holders(*peers[4], file);
  EXPECT_EQ(listed, (std::vector<PeerId>{peers[3]->id, peers[2]->id, peers[1]->id}));
}

// The newest reports of a file may come from peers that have gone silent
// since: the list still fills from older reports of peers still alive.
TEST_P(TrackerServerTest, APeerListSkipsTheGoneNewestReportersForOlderLiveOnes) {
  TrackerOptions options;
  options.max_peers = 3;
  Start(options);
  const FileId file = MakeFile(1);
  std::vector<std::unique_ptr<Peer>> peers;
  Peer asker(9);
  for (uint8_t i = 1; i <= 7; ++i) {
    peers.push_back(std::make_unique<Peer>(i));
    Report(*peers.back(), {file});
    if (i == 3) {
      Holders(asker, file); // the barrier before time moves
      now_ += 1;            // 4..7 report later than 1..3
    }
  }
  Holders(asker, file);
  now_ += 40'000;
  for (size_t i = 0; i < 3; ++i)
    Status(*peers[i]); // 1..3 stay alive, 4..7 fall silent
  Holders(asker, file);
  now_ += 30'000;
  std::vector<PeerId> listed = Holders(asker, file);
  std::sort(listed.begin(), listed.end());
  std::vector<PeerId> alive = {peers[0]->id, peers[1]->id, peers[2]->id};
  std::sort(alive.begin(), alive.end());
  EXPECT_EQ(listed, alive);
}

TEST_P(TrackerServerTest, TrkAddressGoesToNewMovedOrMistakenPeersOnly) {
  Peer a(1);
  const FileId file = MakeFile(1);
  Report(a, {file});
  LearnAddress(a); // new
  Status(a);       // known, same address, right claim: nothing
  a.socket.Send(*BuildTrkPeerRequest(file, a.id, a.own), tracker());
  PacketPtr next = a.socket.Receive();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->type(), TRK_PEER_LIST);

  a.own.global = SocketAddress(0x01020304, 5);
  Status(a); // a wrong claim is corrected
  next = a.socket.Receive();
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->type(), TRK_ADDRESS);
  EXPECT_EQ(next->ReadIPv4(), 0x7F000001u);
  EXPECT_EQ(next->ReadUInt16(), a.socket.address().port());

  // The same identity from another socket (an impostor, or a's own NAT
  // mapping moved): it verifies only at the address it was given for, so
  // those reports change nothing and list nobody under it...
  Peer moved(1), asker(9);
  moved.id = a.id;
  moved.own.global = a.socket.address();
  Status(moved);
  Report(moved, {MakeFile(2)});
  Status(asker);
  std::vector<Listed> listed = Ask(asker, file).candidates;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].info.global, a.socket.address());
  EXPECT_TRUE(Holders(asker, MakeFile(2)).empty());
  // ... even once a has timed out: the new address gets an identity of its
  // own from its next request, and registers with that.
  now_ += servers::IndexTimeouts{}.peer_ms;
  Status(moved);
  PacketPtr assigned = moved.socket.ReceiveType(kProtoTracker, TRK_PEER_LIST);
  ASSERT_NE(assigned, nullptr);
  const PeerList given = ReadPeerList(assigned.get());
  EXPECT_EQ(given.file, FileId{});
  EXPECT_NE(given.self, a.id);
  moved.id = given.self;
  Status(moved);
  LearnAddress(moved);
  EXPECT_EQ(moved.own.global, moved.socket.address());
}

TEST_P(TrackerServerTest, PeersAndFileReportsExpireAfterTheirTimeOuts) {
  TrackerOptions options;
  options.timeouts.peer_ms = 60'000;
  options.timeouts.file_ms = 900'000;
  Start(options);
  Peer a(1), asker(9);
  const FileId file = MakeFile(1);
  Report(a, {file});
  EXPECT_EQ(Holders(asker, file).size(), 1u);

  now_ += 60'000; // a is silent for the whole peer time-out
  EXPECT_TRUE(Holders(asker, file).empty());
  Status(a); // back, without a file list: its file report still counts
  EXPECT_EQ(Holders(asker, file).size(), 1u);

  now_ += 899'999 - 60'000; // the report is 1 ms short of its time-out
  Status(a);
  EXPECT_EQ(Holders(asker, file).size(), 1u);
  now_ += 1;
  Status(a);
  EXPECT_TRUE(Holders(asker, file).empty());
  Report(a, {file});
  EXPECT_EQ(Holders(asker, file).size(), 1u);
}

TEST_P(TrackerServerTest, RemovalsCountOnlyFromThePeerItself) {
  Peer a(1), b(2), stranger(3), asker(9);
  const FileId file = MakeFile(1);
  Report(a, {file});
  Report(b, {file});
  ASSERT_EQ(Holders(asker, file).size(), 2u);

  // Naming a's identity from another address changes nothing.
  stranger.socket.Send(*BuildTrkLeave(a.id), tracker());
  stranger.socket.Send(*BuildTrkFileRemove(file, a.id), tracker());
  EXPECT_EQ(Holders(asker, file).size(), 2u);

  // Without an identity the sender's own address decides.
  a.socket.Send(*BuildTrkFileRemove(file, std::nullopt), tracker());
  EXPECT_EQ(Holders(asker, file), std::vector<PeerId>{b.id});
  b.socket.Send(*BuildTrkLeave(b.id), tracker());
  EXPECT_TRUE(Holders(asker, file).empty());
}

TEST_P(TrackerServerTest, NatOrdersAreRelayedBetweenRegisteredPeersOnly) {
  Peer a(1), b(2), stranger(3);
  Report(a, {});
  LearnAddress(a);
  Report(b, {});
  LearnAddress(b);

  // From someone the tracker does not know: not relayed.
  stranger.socket.Send(*BuildNatNotify(b.own.global.ip(), b.own.global.port()), tracker());
  // To an address nobody registered from: not sent.
  a.socket.Send(*BuildNatNotify(stranger.socket.address().ip(), stranger.socket.address().port()),
                tracker());

  a.socket.Send(*BuildNatNotify(b.own.global.ip(), b.own.global.port()), tracker());
  SocketAddress from;
  PacketPtr punch = b.socket.Receive(std::chrono::seconds(5), &from);
  ASSERT_NE(punch, nullptr);
  EXPECT_EQ(from, tracker());
  ASSERT_EQ(punch->protocol(), kProtoNat);
  ASSERT_EQ(punch->type(), NAT_PUNCH); // the stranger's request produced nothing before it
  EXPECT_EQ(punch->ReadIPv4(), a.socket.address().ip());
  EXPECT_EQ(punch->ReadUInt16(), a.socket.address().port());

  CPeerAddrInfo claimed = a.own;
  claimed.global = SocketAddress(0x05060708, 9); // the tracker puts what it saw
  a.socket.Send(*BuildNatConnectRequest(b.own.global.ip(), b.own.global.port(), claimed),
                tracker());
  PacketPtr order = b.socket.ReceiveType(kProtoNat, NAT_CONNECT);
  ASSERT_NE(order, nullptr);
  const CPeerAddrInfo relayed = order->ReadPeerAddrInfo();
  EXPECT_EQ(relayed.global, a.socket.address());
  EXPECT_EQ(relayed.local, a.own.local);
  EXPECT_EQ(relayed.proxy, a.own.proxy);

  // The stranger never heard anything.
  EXPECT_EQ(stranger.socket.Receive(std::chrono::milliseconds(0)), nullptr);
}

// Datagrams that must be dropped without an answer, and the limits of a file
// list, at and one past each.
TEST_P(TrackerServerTest, MalformedDatagramsAreDroppedAndTheTrackerGoesOn) {
  Peer a(1), asker(9);
  const FileId file = MakeFile(1);
  PacketPtr request = BuildTrkPeerRequest(file, a.id, a.own);
  std::vector<uint8_t> plain;
  request->Serialize(&plain); // no raw header
  std::vector<uint8_t> framed(kRawHeaderBytes);
  WriteRawHeader(framed.data(), 1);
  request->Serialize(&framed);
  std::vector<uint8_t> truncated(framed.begin(), framed.end() - 1);
  std::vector<uint8_t> short_payload = framed;
  short_payload[kRawHeaderBytes + 3] = 4; // length 4: no room for the identity
  short_payload.resize(kRawHeaderBytes + 7 + 4);
  for (const auto& bytes : {plain, truncated, short_payload, std::vector<uint8_t>{1, 2, 3}})
    a.socket.SendBytes(bytes, tracker());

  auto file_list = [&](uint32_t files, size_t path_bytes) {
    PacketPtr p = CreatePacket(kProtoTracker, TRK_FILE_LIST);
    p->WritePeerId(a.id);
    p->WritePeerAddrInfo(a.own);
    p->WriteUInt32(0);
    p->WriteUInt32(0);
    p->WriteUInt8(kTrackerReportMark);
    p->WriteUInt32(files);
    for (uint32_t i = 0; i < files; ++i) {
      p->WriteFileId(MakeFile(static_cast<uint8_t>(i + 1)));
      p->WriteCString(std::string(path_bytes, 'p'));
      p->WriteUInt32(1);
      p->WriteUInt8(1);
    }
    a.socket.Send(*p, tracker());
  };
  file_list(kTrkFileListMaxFiles + 1, 1);
  file_list(1, servers::kMaxChannelPathBytes + 1);
  EXPECT_TRUE(Holders(asker, file).empty());
  EXPECT_EQ(a.socket.Receive(std::chrono::milliseconds(0)), nullptr);

  file_list(1, servers::kMaxChannelPathBytes);
  EXPECT_EQ(Holders(asker, file).size(), 1u);
  file_list(kTrkFileListMaxFiles, 1);
  EXPECT_EQ(Holders(asker, MakeFile(kTrkFileListMaxFiles)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, TrackerServerTest,
                         ::testing::Values(Backend{"memory", false}, Backend{"redis", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Spoofed sources cannot grow the tables without bound: a new identity or a
// new file entry past the bound is refused (nothing written) until expiry
// makes room; known identities and entries are still refreshed.
TEST(MemoryPeerIndexTest, TablesAreBoundedUntilExpiryMakesRoom) {
  servers::IndexTimeouts bounds;
  bounds.max_peers = 2;
  bounds.max_file_entries = 3;
  servers::MemoryPeerIndex index(bounds);
  auto record = [](uint8_t n) {
    servers::PeerRecord r;
    r.id = MakeId(n);
    r.info.global = SocketAddress(0x7F000001, static_cast<uint16_t>(4000 + n));
    return r;
  };
  const FileId f1 = MakeFile(1), f2 = MakeFile(2), f3 = MakeFile(3);
  const struct {
    uint8_t peer;
    std::vector<FileId> files;
    int64_t now;
    bool refused;
  } steps[] = {
      {1, {f1, f2}, 0, false},
      {2, {f1}, 0, false},                   // 2 peers, 3 entries
      {3, {f1}, 1, true},                    // a third identity
      {2, {f3}, 1, true},                    // a fourth entry
      {1, {f1}, 2, false},                   // a refresh of a known one
      {3, {f3}, bounds.file_ms + 10, false}, // after expiry (below)
  };
  for (const auto& step : steps) {
    if (step.now > bounds.peer_ms)
      index.Expire(step.now);
    EXPECT_EQ(index.ReportNow(record(step.peer), step.files, step.now).refused, step.refused)
        << int(step.peer) << " at " << step.now;
  }
  EXPECT_EQ(index.peer_count(), 1u);
  EXPECT_TRUE(index.FindPeer(MakeId(3), bounds.file_ms + 10));
}

TEST(RedisPeerIndexTest, AnUnreachableRedisAnswersUnavailableAtOnce) {
  const int port = test::FreePort(SOCK_STREAM);
  servers::RedisPeerIndex index("127.0.0.1", static_cast<uint16_t>(port), "x:", {});
  EXPECT_FALSE(index.healthy());
  servers::PeerRecord record;
  record.id = MakeId(1);
  record.info.global = SocketAddress(0x7F000001, 5);
  const FileId file = MakeFile(1);
  int answers = 0;
  index.Report(record, {file}, kStart, [&](const servers::TouchResult& r) {
    EXPECT_TRUE(r.unavailable);
    EXPECT_FALSE(r.was_live);
    ++answers;
  });
  index.Request(record, file, 5, kStart,
                [&](const servers::TouchResult& r, std::vector<servers::PeerRecord> out) {
                  EXPECT_TRUE(r.unavailable);
                  EXPECT_TRUE(out.empty());
                  ++answers;
                });
  index.BothLive(record.info.global, record.info.global, kStart, [&](bool live) {
    EXPECT_FALSE(live);
    ++answers;
  });
  EXPECT_EQ(answers, 3); // before any Flush
}

} // namespace
} // namespace vod
