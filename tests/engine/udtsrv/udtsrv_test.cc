#include "engine/udtsrv/udtsrv.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/base/settings.h"
#include "engine/base/trafficmeter.h"
#include "engine/udtsrv/connectwork.h"
#include "engine/udtsrv/rawdatagramcc.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/partnerpacketsink.h"
#include "engine/wire/peerbytebudget.h"
#include "engine/wire/proxysender.h"
#include "engine/wire/rawdatagram.h"
#include "tests/engine/udtsrv/fakeudtpeer.h"
#include "tests/support/freeport.h"
#include "tests/support/logcapture.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::FakeUdtPeer;
using test::WaitUntil;

// A UDP socket that never answers; it records what reaches it.
class SilentPort {
public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    SocketAddress("127.0.0.1", 0).ToSockAddr(&a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_.FromSockAddr(a);
  }
  ~SilentPort() { ::close(fd_); }
  // UDT handshakes received so far: (source port, socket ID of the request).
  std::set<std::pair<uint16_t, uint32_t>> Handshakes() {
    std::vector<uint8_t> buf(2000);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0)
        break;
      // A control packet of type 0 carries the handshake; the requester's
      // socket ID is its seventh word.
      if (n >= 44 && (LoadBE32(buf.data()) & 0xFFFF0000u) == 0x80000000u)
        seen_.insert({ntohs(from.sin_port), LoadBE32(buf.data() + 40)});
    }
    return seen_;
  }
  const SocketAddress& address() const { return address_; }

private:
  int fd_ = -1;
  SocketAddress address_;
  std::set<std::pair<uint16_t, uint32_t>> seen_;
};

class SinkDouble : public CPartnerPacketSink {
public:
  struct Got {
    uint16_t protocol;
    uint8_t type;
    std::string address;
    int transport;
  };
  void OnPacket(PacketPtr packet, const std::string& address, int transport) override {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.push_back({packet->protocol(), packet->type(), address, transport});
  }
  void RequestRemoveLink(const std::string& address, bool only_if_never_heard) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removed_.emplace_back(address, only_if_never_heard);
  }
  std::vector<Got> got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  std::vector<std::pair<std::string, bool>> removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
  }

private:
  std::mutex mutex_;
  std::vector<Got> got_;
  std::vector<std::pair<std::string, bool>> removed_;
};

class ProxyDouble : public CProxySender {
public:
  bool SendTo(const CMsgPacket& packet, const SocketAddress& proxy) override {
    std::vector<uint8_t> bytes;
    packet.Serialize(&bytes);
    sent.push_back({ParsePacket(bytes), proxy});
    return true;
  }
  std::vector<std::pair<PacketPtr, SocketAddress>> sent;
};

std::vector<uint8_t> Bytes(const PacketPtr& p) {
  std::vector<uint8_t> out;
  p->Serialize(&out);
  return out;
}

CPeerAddrInfo Record(SocketAddress local, SocketAddress global, SocketAddress proxy = {}) {
  CPeerAddrInfo r;
  r.local = local;
  r.global = global;
  r.proxy = proxy;
  return r;
}

std::string Key(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

class UDTSrvTest : public ::testing::Test {
protected:
  void SetUp() override {
    UDT::startup(); // for the fake peers
    app_.Reset();
    Settings s = Settings::Get();
    s.udt_port = test::FreePort(SOCK_DGRAM);
    Settings::SetForTesting(s);
    owned_ = std::make_unique<CUDTSrv>(&app_, Settings::Get().udt_port, &meter_);
    srv_ = owned_.get();
    ASSERT_TRUE(srv_->Init(nullptr));
    srv_->SetPartnerSink(&sink_);
    srv_->SetProxySender(&proxy_);
  }
  void TearDown() override {
    // Peers first: UDT 4.11 can touch a listener's queue after it is closed
    // when a handshake is still on its way in.
    peers_.clear();
    srv_->SetPartnerSink(nullptr);
    srv_->SetProxySender(nullptr);
    owned_.reset();
    UDT::cleanup();
    app_.Reset();
  }
  FakeUdtPeer* NewPeer() {
    peers_.push_back(std::make_unique<FakeUdtPeer>());
    return peers_.back().get();
  }
  bool HasTerminal(const std::string& key, TerminalKind kind, bool live = true) {
    auto state = srv_->TerminalStateForTesting(key, kind);
    return state && state->live == live;
  }

  // The engine's own diagnostics of the test.
  test::LogCapture log_;
  CVodApp app_;
  TrafficMeter meter_;
  std::unique_ptr<CUDTSrv> owned_;
  CUDTSrv* srv_ = nullptr;
  SinkDouble sink_;
  ProxyDouble proxy_;
  std::vector<std::unique_ptr<FakeUdtPeer>> peers_;
};

TEST_F(UDTSrvTest, ListensOnTheConfiguredPortAndRecordsIt) {
  EXPECT_EQ(srv_->port(), Settings::Get().udt_port);
  EXPECT_EQ(app_.udt_port_text(), std::to_string(srv_->port()));
  ASSERT_NE(srv_->raw_endpoint(), nullptr);
  EXPECT_NE(srv_->listener_id(), 0u);
}

TEST_F(UDTSrvTest, BusyOrEarlierPortMovesToTheRandomRange) {
  const uint16_t first = srv_->port();
  srv_->Close();
  // The port of the earlier start is skipped even though it is free again.
  ASSERT_TRUE(srv_->Init(nullptr));
  EXPECT_NE(srv_->port(), first);
  EXPECT_GE(srv_->port(), CUDTSrv::kRandomPortLow);
  EXPECT_LE(srv_->port(), CUDTSrv::kRandomPortHigh);
  srv_->Close();

  // A busy configured port.
  CUDTSrv::ResetPreviousPortForTesting();
  SilentPort holder;
  Settings s = Settings::Get();
  s.udt_port = holder.address().port();
  Settings::SetForTesting(s);
  srv_->SetPartnerSink(nullptr);
  srv_->SetProxySender(nullptr);
  owned_ = std::make_unique<CUDTSrv>(&app_, Settings::Get().udt_port, &meter_);
  srv_ = owned_.get();
  ASSERT_TRUE(srv_->Init(nullptr));
  EXPECT_NE(srv_->port(), holder.address().port());
  EXPECT_GE(srv_->port(), CUDTSrv::kRandomPortLow);
  EXPECT_LE(srv_->port(), CUDTSrv::kRandomPortHigh);
}

TEST(UDTSrvPortTest, RandomDrawsMapIntoTheRange) {
  const std::pair<uint32_t, uint16_t> cases[] = {
      {0, 10000},     {1, 10001},     {10000, 20000}, {10001, 10001},
      {20000, 20000}, {32767, 32767}, {32768, 10000}, {0xFFFFFFFF, 32767},
  };
  for (const auto& [draw, port] : cases)
    EXPECT_EQ(CUDTSrv::RandomPort(draw), port) << draw;
}

// First connection from an address: command; second: data; a third while
// both live is closed at once.
TEST_F(UDTSrvTest, AcceptRulesCommandThenDataThenReject) {
  FakeUdtPeer* peer = NewPeer();
  const int cmd = peer->Connect(srv_->port());
  ASSERT_NE(cmd, -1);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(Key(peer->port()), TerminalKind::kCommand); }));
  const int data = peer->Connect(srv_->port());
  ASSERT_NE(data, -1);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(Key(peer->port()), TerminalKind::kData); }));
  EXPECT_TRUE(log_.Has("Accept a CMD UDTTerminal: " + Key(peer->port())));
  EXPECT_TRUE(log_.Has("Accept a DATA UDTTerminal: " + Key(peer->port())));
  // (The rejected side may not notice at once: a close that overtakes the
  // end of its handshake is lost, so the server's word is what counts.)
  const int third = peer->Connect(srv_->port());
  ASSERT_NE(third, -1);
  EXPECT_TRUE(WaitUntil([&] { return log_.Has("●Reject accepting a UDTTerminal●"); }));
  EXPECT_EQ(srv_->TerminalCountForTesting(), 2u);
  EXPECT_FALSE(FakeUdtPeer::IsBroken(cmd));
  EXPECT_FALSE(FakeUdtPeer::IsBroken(data));

  // Both connections still carry packets, tagged with the sender's address.
  ASSERT_TRUE(FakeUdtPeer::SendPacket(cmd, *BuildPeerKeepAlive()));
  ASSERT_TRUE(FakeUdtPeer::SendPacket(data, *BuildPeerDataLinkOk()));
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == 2; }));
  for (const auto& got : sink_.got()) {
    EXPECT_EQ(got.address, Key(peer->port()));
    EXPECT_EQ(got.transport, kLinkTransportUdt);
  }
}

TEST_F(UDTSrvTest, OnlyPartnerPacketsReachTheSinkInOrder) {
  FakeUdtPeer* peer = NewPeer();
  const int s = peer->Connect(srv_->port());
  ASSERT_NE(s, -1);
  std::vector<uint8_t> stream;
  const ChunkKey key{};
  std::vector<PacketPtr> packets;
  packets.push_back(BuildPeerChunkRequest(key));
  packets.push_back(BuildSchedRequest(1, 2));
  packets.push_back(BuildPeerHaveChunk(key));
  packets.push_back(BuildTrkLeave(PeerId{}));
  packets.push_back(BuildPeerKeepAlive());
  for (const PacketPtr& p : packets) {
    const auto b = Bytes(p);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  // A NAT_REPLY too short to hold an address record is dropped alone.
  PacketPtr short_reply = CreatePacket(kProtoNat, NAT_REPLY);
  short_reply->WriteUInt32(1);
  const auto b = Bytes(short_reply);
  stream.insert(stream.end(), b.begin(), b.end());
  const auto tail = Bytes(BuildPeerDeleteChunk(key));
  stream.insert(stream.end(), tail.begin(), tail.end());
  ASSERT_TRUE(FakeUdtPeer::Send(s, stream));
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == 4; }));
  const auto got = sink_.got();
  const uint8_t expected[] = {PEER_CHUNK_REQUEST, PEER_HAVE_CHUNK, PEER_KEEPALIVE,
                              PEER_DELETE_CHUNK};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(got[i].type, expected[i]) << i;
  EXPECT_TRUE(HasTerminal(Key(peer->port()), TerminalKind::kCommand));
}

TEST_F(UDTSrvTest, NatReplyRekeysUnderTheAnnouncedAddress) {
  FakeUdtPeer* peer = NewPeer();
  const int s = peer->Connect(srv_->port());
  ASSERT_NE(s, -1);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(Key(peer->port()), TerminalKind::kCommand); }));
  // Another host's address is a claim the connection cannot show: ignored.
  const CPeerAddrInfo elsewhere =
      Record(SocketAddress("192.168.5.5", 8100), SocketAddress("127.0.0.2", 4000));
  ASSERT_TRUE(FakeUdtPeer::SendPacket(s, *BuildNatReply(&elsewhere)));
  // Our global IP is 0, so the sender's differs: its global address counts.
  // Its own IP with the port its NAT took it from: re-keyed.
  const CPeerAddrInfo announced =
      Record(SocketAddress("192.168.5.5", 8100), SocketAddress("127.0.0.1", 4000));
  ASSERT_TRUE(FakeUdtPeer::SendPacket(s, *BuildNatReply(&announced)));
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal("127.0.0.1:4000", TerminalKind::kCommand); }));
  EXPECT_FALSE(srv_->TerminalStateForTesting(Key(peer->port()), TerminalKind::kCommand));
  EXPECT_FALSE(srv_->TerminalStateForTesting("127.0.0.2:4000", TerminalKind::kCommand));
  // Packets now carry the new address; an announcement of the same address
  // changes nothing.
  ASSERT_TRUE(FakeUdtPeer::SendPacket(s, *BuildNatReply(&announced)));
  ASSERT_TRUE(FakeUdtPeer::SendPacket(s, *BuildPeerKeepAlive()));
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == 1; }));
  EXPECT_EQ(sink_.got()[0].address, "127.0.0.1:4000");
  EXPECT_EQ(srv_->TerminalCountForTesting(), 1u);
}

// A claim from another host never takes the bytes waiting for the host it
// names.
TEST_F(UDTSrvTest, NatReplyFromAnotherHostNeverTakesWaitingBytes) {
  const SocketAddress awaited("127.0.0.5", 4000);
  srv_->WaitForPeer(awaited, Bytes(BuildPeerKeepAlive()), TerminalKind::kCommand);
  FakeUdtPeer* liar = NewPeer();
  const int s = liar->Connect(srv_->port());
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(Key(liar->port()), TerminalKind::kCommand); }));
  const CPeerAddrInfo claim = Record(awaited, awaited);
  ASSERT_TRUE(FakeUdtPeer::SendPacket(s, *BuildNatReply(&claim)));
  ASSERT_TRUE(FakeUdtPeer::SendPacket(s, *BuildPeerKeepAlive()));
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == 1; }));
  EXPECT_EQ(sink_.got()[0].address, Key(liar->port()));
  const auto waiting = srv_->TerminalStateForTesting("127.0.0.5:4000", TerminalKind::kCommand);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->pending);
  EXPECT_GT(waiting->queued_output, 0u);
}

// Another peer's announcement must not close a live connection that already
// holds the announced address.
TEST_F(UDTSrvTest, NatReplyNeverReplacesALiveTerminal) {
  FakeUdtPeer* victim = NewPeer();
  const int v_cmd = victim->Connect(srv_->port());
  const int v_data = victim->Connect(srv_->port());
  ASSERT_NE(v_cmd, -1);
  ASSERT_NE(v_data, -1);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(Key(victim->port()), TerminalKind::kData); }));
  FakeUdtPeer* liar = NewPeer();
  const int l_cmd = liar->Connect(srv_->port());
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(Key(liar->port()), TerminalKind::kCommand); }));
  const CPeerAddrInfo claim = Record(SocketAddress("127.0.0.1", victim->port()),
                                     SocketAddress("127.0.0.1", victim->port()));
  ASSERT_TRUE(FakeUdtPeer::SendPacket(l_cmd, *BuildNatReply(&claim)));
  ASSERT_TRUE(FakeUdtPeer::SendPacket(l_cmd, *BuildPeerKeepAlive()));
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == 1; }));
  EXPECT_EQ(sink_.got()[0].address, Key(liar->port()));
  EXPECT_TRUE(HasTerminal(Key(victim->port()), TerminalKind::kCommand));
  EXPECT_TRUE(HasTerminal(Key(victim->port()), TerminalKind::kData));
  EXPECT_FALSE(FakeUdtPeer::IsBroken(v_cmd));
  EXPECT_FALSE(FakeUdtPeer::IsBroken(v_data));
}

// Strangers cannot grow the engine's memory: past the cap a connection from a
// new address is closed at once, and while the terminals hold more than the
// byte budget the address holding most is dropped.
TEST_F(UDTSrvTest, ConnectionsAreCappedAndBuffersKeptWithinTheBudget) {
  srv_->SetMaxTerminalsForTesting(2);
  FakeUdtPeer* first = NewPeer();
  ASSERT_NE(first->Connect(srv_->port()), -1);
  ASSERT_NE(first->Connect(srv_->port()), -1);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(Key(first->port()), TerminalKind::kData); }));
  FakeUdtPeer* late = NewPeer();
  late->Connect(srv_->port()); // UDT's handshake ends before the server looks
  EXPECT_TRUE(
      WaitUntil([&] { return log_.Has("refused a connection from " + Key(late->port())); }));
  EXPECT_FALSE(srv_->TerminalStateForTesting(Key(late->port()), TerminalKind::kCommand));
  srv_->SetMaxTerminalsForTesting(CUDTSrv::kMaxTerminals);

  // Two peers each start the largest packet and stop part-way.
  CPeerByteBudget budget(150 * 1024);
  srv_->SetByteBudget(&budget);
  auto partial = [](size_t bytes) {
    std::vector<uint8_t> out(bytes, 0xAB);
    const auto header = Bytes(CreatePacket(kProtoPeer, PEER_CHUNK_DATA));
    std::copy(header.begin(), header.end(), out.begin());
    StoreLE32(out.data() + 3, kMaxPeerPacketBytes - kPacketHeaderBytes);
    return out;
  };
  FakeUdtPeer* heavy = NewPeer();
  const int h = heavy->Connect(srv_->port());
  ASSERT_TRUE(FakeUdtPeer::Send(h, partial(100 * 1024)));
  auto buffered = [&](FakeUdtPeer* p) {
    auto state = srv_->TerminalStateForTesting(Key(p->port()), TerminalKind::kCommand);
    return state ? state->buffered_input : 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return buffered(heavy) == 100 * 1024; }));
  FakeUdtPeer* light = NewPeer();
  const int l = light->Connect(srv_->port());
  ASSERT_TRUE(FakeUdtPeer::Send(l, partial(60 * 1024)));
  ASSERT_TRUE(WaitUntil([&] { return sink_.removed().size() == 1; }));
  EXPECT_EQ(sink_.removed()[0].first, Key(heavy->port()));
  EXPECT_FALSE(srv_->TerminalStateForTesting(Key(heavy->port()), TerminalKind::kCommand));
  EXPECT_TRUE(WaitUntil([&] { return buffered(light) == 60 * 1024; }));
  EXPECT_LE(budget.total(), budget.limit());
  srv_->SetByteBudget(nullptr);
}

TEST_F(UDTSrvTest, SendPacketPicksTheConnectionByKind) {
  FakeUdtPeer* partner = NewPeer();
  ASSERT_TRUE(partner->Listen());
  const SocketAddress at("127.0.0.1", partner->port());
  const CPeerAddrInfo record = Record(at, at); // open, ranks not below us
  const ChunkKey key{};

  // Without a terminal only PEER_JOIN and PEER_DATA_LINK open one.
  EXPECT_FALSE(srv_->SendPacket(*BuildPeerChunkRequest(key), record));
  EXPECT_EQ(srv_->ConnectWorkCountForTesting(), 0u);
  EXPECT_EQ(srv_->TerminalCountForTesting(), 0u);

  PacketPtr join = BuildPeerJoin(FileId{}, PeerId{}, 1, 2);
  ASSERT_TRUE(srv_->SendPacket(*join, record));
  const int cmd = partner->Accept();
  ASSERT_NE(cmd, -1);
  PacketPtr first = FakeUdtPeer::ReceivePacket(cmd);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), PEER_JOIN);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(at.ToString(), TerminalKind::kCommand); }));

  EXPECT_FALSE(srv_->SendPacket(*BuildPeerChunkData(key, std::vector<uint8_t>(10)), record));
  ASSERT_TRUE(srv_->SendPacket(*BuildPeerDataLink(), record));
  const int data = partner->Accept();
  ASSERT_NE(data, -1);
  PacketPtr link = FakeUdtPeer::ReceivePacket(data);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type(), PEER_DATA_LINK);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(at.ToString(), TerminalKind::kData); }));

  // A chunk larger than one send slice goes whole on the data connection.
  ASSERT_TRUE(srv_->SendPacket(*BuildPeerChunkData(key, std::vector<uint8_t>(102400, 5)), record));
  ASSERT_TRUE(srv_->SendPacket(*BuildPeerKeepAlive(), record));
  PacketPtr chunk = FakeUdtPeer::ReceivePacket(data);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->type(), PEER_CHUNK_DATA);
  EXPECT_GT(chunk->length(), 102400u);
  PacketPtr keepalive = FakeUdtPeer::ReceivePacket(cmd);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->type(), PEER_KEEPALIVE);
}

// Only we are reachable: the partner is asked through its proxy to connect,
// and the join waits in a pending terminal until it does.
TEST_F(UDTSrvTest, ReverseConnectWaitsForThePartner) {
  FakeUdtPeer* partner = NewPeer();
  const SocketAddress global("127.0.0.1", partner->port());
  const SocketAddress proxy("127.0.0.1", 9);
  const CPeerAddrInfo record = Record(SocketAddress("192.168.7.2", 8100), global, proxy);
  PacketPtr join = BuildPeerJoin(FileId{}, PeerId{}, 1, 2);
  ASSERT_TRUE(srv_->SendPacket(*join, record));

  ASSERT_EQ(proxy_.sent.size(), 1u);
  CMsgPacket& request = *proxy_.sent[0].first;
  EXPECT_EQ(proxy_.sent[0].second, proxy);
  EXPECT_EQ(request.protocol(), kProtoNat);
  EXPECT_EQ(request.type(), NAT_CONNECT_REQUEST);
  EXPECT_EQ(request.ReadIPv4(), global.ip());
  EXPECT_EQ(request.ReadUInt16(), global.port());
  auto pending = srv_->TerminalStateForTesting(global.ToString(), TerminalKind::kCommand);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->pending);
  EXPECT_EQ(pending->queued_output, join->SerializedLength());
  EXPECT_EQ(srv_->ConnectWorkCountForTesting(), 0u);

  const int s = partner->Connect(srv_->port());
  ASSERT_NE(s, -1);
  PacketPtr first = FakeUdtPeer::ReceivePacket(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), PEER_JOIN);
}

// Neither side reachable: NAT_NOTIFY goes to the partner's proxy and we
// connect towards its global address at the same time.
TEST_F(UDTSrvTest, PunchNotifiesAndConnects) {
  app_.SetGlobalAddress(SocketAddress("127.0.0.9", 1)); // we are behind a NAT
  FakeUdtPeer* partner = NewPeer();
  ASSERT_TRUE(partner->Listen());
  const SocketAddress global("127.0.0.1", partner->port());
  const SocketAddress proxy("127.0.0.1", 9);
  const CPeerAddrInfo record = Record(SocketAddress("192.168.7.2", 8100), global, proxy);
  ASSERT_TRUE(srv_->SendPacket(*BuildPeerJoin(FileId{}, PeerId{}, 1, 2), record));
  // A second request while the first connects is dropped.
  EXPECT_FALSE(srv_->SendPacket(*BuildPeerJoin(FileId{}, PeerId{}, 1, 2), record));
  ASSERT_GE(proxy_.sent.size(), 1u);
  EXPECT_EQ(proxy_.sent[0].first->type(), NAT_NOTIFY);
  EXPECT_EQ(proxy_.sent[0].first->ReadIPv4(), global.ip());
  EXPECT_EQ(proxy_.sent[0].first->ReadUInt16(), global.port());
  const int s = partner->Accept();
  ASSERT_NE(s, -1);
  PacketPtr first = FakeUdtPeer::ReceivePacket(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), PEER_JOIN);
}

// Against a silent address every attempt times out (1001) after about 3 s;
// attempts repeat, each from a fresh socket on the P2P port, until the retry
// window has passed, then the link is given up.
TEST_F(UDTSrvTest, TimedOutConnectIsRetriedThenGivenUp) {
  srv_->connect_work_for_testing()->SetRetryWindowForTesting(4000);
  SilentPort silent;
  ASSERT_TRUE(srv_->EnsureConnection(*BuildNatReply(nullptr), silent.address()));
  EXPECT_FALSE(srv_->EnsureConnection(*BuildNatReply(nullptr), silent.address()));
  ASSERT_TRUE(WaitUntil([&] { return !sink_.removed().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(sink_.removed()[0], std::make_pair(silent.address().ToString(), true));
  const auto handshakes = silent.Handshakes();
  std::set<uint32_t> sockets;
  for (const auto& [port, id] : handshakes) {
    EXPECT_EQ(port, srv_->port());
    sockets.insert(id);
  }
  EXPECT_EQ(sockets.size(), 2u); // at 0 s (retried at 3 s), at 3 s (given up at 6 s > 4 s)
  EXPECT_EQ(srv_->ConnectWorkCountForTesting(), 0u);
  EXPECT_EQ(srv_->TerminalCountForTesting(), 0u);
}

TEST_F(UDTSrvTest, EnsureConnectionOpensOnlyWhatIsMissing) {
  FakeUdtPeer* partner = NewPeer();
  ASSERT_TRUE(partner->Listen());
  const SocketAddress at("127.0.0.1", partner->port());
  ASSERT_TRUE(srv_->EnsureConnection(*BuildNatReply(nullptr), at));
  const int cmd = partner->Accept();
  ASSERT_NE(cmd, -1);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(at.ToString(), TerminalKind::kCommand); }));
  ASSERT_TRUE(srv_->EnsureConnection(*BuildNatReply(nullptr), at));
  const int data = partner->Accept();
  ASSERT_NE(data, -1);
  PacketPtr reply = FakeUdtPeer::ReceivePacket(data);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), NAT_REPLY);
  ASSERT_TRUE(WaitUntil([&] { return HasTerminal(at.ToString(), TerminalKind::kData); }));
  // Both live: nothing more is opened.
  EXPECT_TRUE(srv_->EnsureConnection(*BuildNatReply(nullptr), at));
  EXPECT_EQ(srv_->ConnectWorkCountForTesting(), 0u);
}

// Bytes waiting in a pending terminal are sent behind the first bytes of a
// connection we open ourselves instead of being dropped with the terminal.
TEST_F(UDTSrvTest, OwnConnectionTakesOverAPendingTerminalsBytes) {
  FakeUdtPeer* partner = NewPeer();
  ASSERT_TRUE(partner->Listen());
  const SocketAddress at("127.0.0.1", partner->port());
  const auto waiting = Bytes(BuildPeerJoin(FileId{}, PeerId{}, 1, 2));
  srv_->WaitForPeer(at, waiting, TerminalKind::kCommand);
  ASSERT_TRUE(srv_->EnsureConnection(*BuildNatReply(nullptr), at));
  const int s = partner->Accept();
  ASSERT_NE(s, -1);
  PacketPtr first = FakeUdtPeer::ReceivePacket(s);
  PacketPtr second = FakeUdtPeer::ReceivePacket(s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->type(), NAT_REPLY);
  EXPECT_EQ(second->type(), PEER_JOIN);
  EXPECT_TRUE(log_.Has("Add a CMD UDTTerminal: " + at.ToString()));
}

TEST_F(UDTSrvTest, LostConnectionRemovesBothTerminalsAndTheLink) {
  FakeUdtPeer* peer = NewPeer();
  const int cmd = peer->Connect(srv_->port());
  const int data = peer->Connect(srv_->port());
  ASSERT_TRUE(WaitUntil([&] { return srv_->TerminalCountForTesting() == 2; }));
  peer->Close(cmd);
  ASSERT_TRUE(WaitUntil([&] { return srv_->TerminalCountForTesting() == 0; }));
  ASSERT_EQ(sink_.removed().size(), 1u); // once per address, not per terminal
  EXPECT_EQ(sink_.removed()[0], std::make_pair(Key(peer->port()), false));
  EXPECT_TRUE(log_.Has("Remove a CMD UDTTerminal(RemoveClient): " + Key(peer->port())));
  EXPECT_TRUE(log_.Has("Remove a DATA UDTTerminal(RemoveClient): " + Key(peer->port())));
  (void)data;
}

TEST_F(UDTSrvTest, RemoveClientDropsBothTerminals) {
  FakeUdtPeer* peer = NewPeer();
  peer->Connect(srv_->port());
  peer->Connect(srv_->port());
  ASSERT_TRUE(WaitUntil([&] { return srv_->TerminalCountForTesting() == 2; }));
  srv_->RemoveClient(Key(peer->port()));
  ASSERT_TRUE(WaitUntil([&] { return srv_->TerminalCountForTesting() == 0; }));
  EXPECT_TRUE(sink_.removed().empty()); // asked for by the links themselves
}

class RawCounter : public CRawDatagramReceiver {
public:
  void OnRawDatagram(std::span<const uint8_t> message, const SocketAddress& from) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ParsePacket(message))
      ++count_;
    last_from_ = from;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

private:
  std::mutex mutex_;
  size_t count_ = 0;
  SocketAddress last_from_;
};

// The port carries a bulk UDT transfer and raw datagrams both ways at once;
// nothing is lost or misrouted.
TEST_F(UDTSrvTest, RawDatagramsShareThePortWithUdt) {
  constexpr size_t kChunks = 300;
  constexpr size_t kDatagrams = 500;
  RawCounter counter;
  ASSERT_TRUE(srv_->raw_endpoint()->SetReceiver(&counter));
  FakeUdtPeer* peer = NewPeer();
  const int s = peer->Connect(srv_->port());
  ASSERT_NE(s, -1);

  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server{};
  SocketAddress("127.0.0.1", srv_->port()).ToSockAddr(&server);
  sockaddr_in local{};
  SocketAddress("127.0.0.1", 0).ToSockAddr(&local);
  ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  socklen_t len = sizeof(local);
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &len);
  SocketAddress udp_address;
  udp_address.FromSockAddr(local);

  std::thread bulk([&] {
    const ChunkKey key{};
    for (size_t i = 0; i < kChunks; ++i)
      FakeUdtPeer::SendPacket(s, *BuildPeerChunkData(key, std::vector<uint8_t>(102400, 1)));
  });
  std::vector<uint8_t> datagram(kRawHeaderBytes);
  WriteRawHeader(datagram.data(), 42);
  const auto tracker_message = Bytes(BuildTrkLeave(PeerId{}));
  datagram.insert(datagram.end(), tracker_message.begin(), tracker_message.end());
  size_t sent_back = 0;
  size_t back = 0;
  std::vector<uint8_t> buf(2000);
  auto drain = [&] {
    while (::recv(udp, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      EXPECT_TRUE(IsRawDatagram(std::span<const uint8_t>(buf.data(), kRawHeaderBytes)));
      ++back;
    }
  };
  for (size_t i = 0; i < kDatagrams; ++i) {
    ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server),
             sizeof(server));
    if (srv_->raw_endpoint()->SendRaw(tracker_message, udp_address))
      ++sent_back;
    if (i % 50 == 49) { // stay within the sockets' buffers
      WaitUntil([&] { return counter.count() > i - 10; });
      drain();
    }
  }
  bulk.join();
  ASSERT_TRUE(WaitUntil([&] { return counter.count() == kDatagrams; }));
  ASSERT_TRUE(WaitUntil([&] { return sink_.got().size() == kChunks; }, std::chrono::seconds(60)));
  EXPECT_TRUE(WaitUntil([&] {
    drain();
    return back == kDatagrams;
  }));
  EXPECT_EQ(sent_back, kDatagrams);
  EXPECT_EQ(back, kDatagrams);
  ::close(udp);
  srv_->raw_endpoint()->SetReceiver(nullptr);
}

} // namespace
} // namespace vod
