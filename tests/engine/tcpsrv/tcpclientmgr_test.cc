// Two TCP client managers, each on its own engine thread, over real loopback
// connections: the listening port rule, the greeting and packet order, the
// same-NAT double path, connect-back with the queue hand-over on hello, the
// removal of a closed connection, and what a broken or silent peer gets.
#include "engine/tcpsrv/tcpclientmgr.h"

#include <algorithm>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/partnerpacketsink.h"
#include "engine/wire/peerbytebudget.h"
#include "engine/wire/proxysender.h"
#include "tests/engine/base/rawsocket.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::RunOn;
using test::WaitUntil;

constexpr uint32_t kLoopback = 0x7F000001;

class SinkDouble : public CPartnerPacketSink {
public:
  struct Got {
    uint8_t type;
    uint32_t index; // the chunk index the test packets carry
    std::string address;
    int transport;
  };
  void OnPacket(PacketPtr packet, const std::string& address, int transport) override {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.push_back({packet->type(), packet->ReadChunkKey().index, address, transport});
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
  struct Sent {
    uint32_t partner_ip;
    uint16_t partner_port;
    CPeerAddrInfo requester;
    SocketAddress proxy;
  };
  bool SendTo(const CMsgPacket& packet, const SocketAddress& proxy) override {
    std::vector<uint8_t> bytes;
    packet.Serialize(&bytes);
    PacketPtr p = ParsePacket(bytes);
    Sent s;
    s.partner_ip = p->ReadIPv4();
    s.partner_port = p->ReadUInt16();
    s.requester = p->ReadPeerAddrInfo();
    s.proxy = proxy;
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(s);
    return true;
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

// A manager on its own engine thread with its own address record (the
// override); both engines of a test share `app`, the engine record.
struct Engine {
  explicit Engine(CVodApp* app) {
    thread.Start();
    RunOn(&thread, [this, app] {
      mgr = std::make_unique<CTcpClientMgr>(app, Settings::Get().tcp_port, &meter);
      mgr->SetPartnerSink(&sink);
      mgr->SetProxySender(&proxy);
      listening = mgr->Init(&thread);
    });
  }
  ~Engine() {
    RunOn(&thread, [this] { mgr.reset(); });
    thread.Stop();
  }
  // Sets the record: LAN address on loopback at the manager's port, the
  // given global IP (loopback = reachable), and a proxy.
  void SetOwn(uint32_t global_ip) {
    own.local = SocketAddress(kLoopback, mgr->port());
    own.global = SocketAddress(global_ip, mgr->port());
    own.proxy = SocketAddress(0x0A0A0A0A, 7000);
    RunOn(&thread, [this] { mgr->SetOwnAddressForTesting(own); });
  }
  void Send(const CMsgPacket& packet, const CPeerAddrInfo& to, bool connect_back = false) {
    RunOn(&thread, [&] { mgr->SendPacket(packet, to, connect_back); });
  }
  size_t Clients() {
    size_t n = 0;
    RunOn(&thread, [&] { n = mgr->client_count(); });
    return n;
  }

  TrafficMeter meter;
  Thread thread;
  SinkDouble sink;
  ProxyDouble proxy;
  std::unique_ptr<CTcpClientMgr> mgr;
  CPeerAddrInfo own;
  bool listening = false;
};

PacketPtr ChunkRequest(uint32_t index) {
  ChunkKey key;
  key.index = index;
  return BuildPeerChunkRequest(key);
}

std::string Text(const SocketAddress& a) {
  return CTcpClientMgr::AddressText(a);
}

class TcpClientMgrTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = Settings::Get();
    Settings s = saved_;
    // A base port that was free a moment ago; the second manager finds it
    // taken by the first and moves on.
    s.tcp_port = test::ClosedPort(SOCK_STREAM);
    Settings::SetForTesting(s);
    // No global address of the engine's own: partners' records alone decide
    // which of their addresses a key names.
    app_.Reset();
    a_ = std::make_unique<Engine>(&app_);
    b_ = std::make_unique<Engine>(&app_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    Settings::SetForTesting(saved_);
    app_.Reset();
  }

  Settings saved_;
  CVodApp app_; // declared before the engines: outlives them
  std::unique_ptr<Engine> a_;
  std::unique_ptr<Engine> b_;
};

TEST_F(TcpClientMgrTest, ABusyPortMakesTheNextManagerListenOnTheNextPort) {
  ASSERT_TRUE(a_->listening);
  ASSERT_TRUE(b_->listening);
  // Another test running beside this one may take the base port between its
  // choice and the first bind; the first manager then moves on as well.
  EXPECT_GE(a_->mgr->port(), Settings::Get().tcp_port);
  EXPECT_EQ(b_->mgr->port(), a_->mgr->port() + 1);
  EXPECT_EQ(app_.tcp_port(), b_->mgr->port());
}

TEST_F(TcpClientMgrTest, QueuedPacketsFollowTheHelloInOrderUnderThePartnersAddress) {
  a_->SetOwn(0x7F000002); // behind a NAT: LAN and public IPs differ
  b_->SetOwn(kLoopback);  // reachable
  a_->Send(*ChunkRequest(1), b_->own);
  a_->Send(*ChunkRequest(2), b_->own);
  ASSERT_TRUE(WaitUntil([&] { return b_->sink.got().size() == 2; }));
  const auto got = b_->sink.got();
  // B files A under A's public address, the one its hello announced.
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].type, PEER_CHUNK_REQUEST);
    EXPECT_EQ(got[i].index, i + 1);
    EXPECT_EQ(got[i].address, Text(a_->own.global));
    EXPECT_EQ(got[i].transport, kLinkTransportTcp);
  }
  EXPECT_TRUE(a_->proxy.sent().empty());

  // And back over the same connection.
  b_->Send(*ChunkRequest(3), a_->own);
  ASSERT_TRUE(WaitUntil([&] { return a_->sink.got().size() == 1; }));
  EXPECT_EQ(a_->sink.got()[0].address, Text(b_->own.local));
  EXPECT_EQ(a_->Clients(), 1u);
  EXPECT_EQ(b_->Clients(), 1u);
}

TEST_F(TcpClientMgrTest, BehindTheSameNatAPartnerIsConnectedAndAskedToConnectBack) {
  a_->SetOwn(kLoopback);
  b_->SetOwn(kLoopback);
  a_->Send(*ChunkRequest(1), b_->own);
  ASSERT_TRUE(WaitUntil([&] { return b_->sink.got().size() == 1; }));
  // Two seconds later the partner is also asked to connect back.
  ASSERT_TRUE(WaitUntil([&] { return a_->proxy.sent().size() == 1; }));
  const auto sent = a_->proxy.sent()[0];
  EXPECT_EQ(sent.partner_ip, b_->own.global.ip());
  EXPECT_EQ(sent.partner_port, b_->own.global.port());
  EXPECT_EQ(sent.requester.local, a_->own.local);
  EXPECT_EQ(sent.proxy, b_->own.proxy);
}

TEST_F(TcpClientMgrTest, AnUnreachablePartnerConnectsBackAndTakesOverTheWaitingQueue) {
  a_->SetOwn(kLoopback);  // reachable
  b_->SetOwn(0x7F000003); // behind a NAT
  // Every connection here comes from 127.0.0.1, B's LAN address: both sides
  // see B behind the same NAT as the shared record, so B's hello names the
  // IP it comes from.
  app_.SetGlobalAddress(SocketAddress(0x7F000003, 1));
  a_->Send(*ChunkRequest(1), b_->own);
  a_->Send(*ChunkRequest(2), b_->own);
  ASSERT_TRUE(WaitUntil([&] { return a_->proxy.sent().size() == 1; }));
  const ProxyDouble::Sent request = a_->proxy.sent()[0];
  EXPECT_EQ(request.proxy, b_->own.proxy);
  EXPECT_EQ(request.partner_ip, b_->own.global.ip());

  // B's tracker client got NAT_CONNECT carrying A's record: it connects
  // back with an empty NAT_REPLY.
  b_->Send(*BuildNatReply(nullptr), request.requester, true);
  ASSERT_TRUE(WaitUntil([&] { return b_->sink.got().size() == 2; }));
  EXPECT_EQ(b_->sink.got()[0].index, 1u);
  EXPECT_EQ(b_->sink.got()[1].index, 2u);
  EXPECT_EQ(b_->sink.got()[0].address, Text(a_->own.local));
  // A holds one client for B: the accepted one replaced the idle one.
  EXPECT_EQ(a_->Clients(), 1u);
  EXPECT_TRUE(b_->proxy.sent().empty());
}

std::string HelloFrame(const CPeerAddrInfo& claim) {
  std::vector<uint8_t> bytes;
  BuildTcpHello(claim)->Serialize(&bytes);
  return test::Frame(std::string(bytes.begin(), bytes.end()));
}

// A hello is a claim: one that does not come from the IP it names never takes
// a waiting queue, and no claim displaces a live connection shown to be there.
TEST_F(TcpClientMgrTest, AClaimNeverTakesAWaitingQueueOrALiveConnection) {
  a_->SetOwn(kLoopback);
  CPeerAddrInfo away; // behind a NAT at 127.0.0.3: A asks it to connect back
  away.local = SocketAddress(kLoopback, 4100);
  away.global = SocketAddress(0x7F000003, 4100);
  a_->Send(*ChunkRequest(1), away);
  a_->Send(*ChunkRequest(2), away);
  ASSERT_TRUE(WaitUntil([&] { return a_->proxy.sent().size() == 1; }));
  CPeerAddrInfo here; // a peer on 127.0.0.1, where the raw connections come from
  here.local = here.global = SocketAddress(kLoopback, 4200);
  const int owner = test::RawConnect(a_->mgr->port());
  ASSERT_TRUE(test::WriteAll(owner, HelloFrame(here)));
  ASSERT_TRUE(WaitUntil([&] { return a_->Clients() == 2; }));

  for (const CPeerAddrInfo& claim : {away, here}) {
    const int liar = test::RawConnect(a_->mgr->port());
    ASSERT_TRUE(test::WriteAll(liar, HelloFrame(claim)));
    EXPECT_TRUE(test::ReadsEof(liar)) << claim.ToString();
    close(liar);
  }
  size_t waiting = 0;
  bool owner_kept = false;
  RunOn(&a_->thread, [&] {
    const CTcpClient* idle = a_->mgr->FindClient(Text(away.global));
    waiting = idle != nullptr ? idle->queued() : 0;
    const CTcpClient* live = a_->mgr->FindClient(Text(here.local));
    owner_kept = live != nullptr && live->state() == CTcpClient::kConnected && live->proven();
  });
  EXPECT_EQ(waiting, 2u);
  EXPECT_TRUE(owner_kept);
  pollfd p{owner, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0); // not closed
  close(owner);
}

CPeerAddrInfo Claim(uint16_t port) {
  CPeerAddrInfo claim;
  claim.local = claim.global = SocketAddress(kLoopback, port);
  return claim;
}

// A frame header and `bytes` of a packet announcing `announced` bytes.
std::string FrameStart(uint32_t announced, size_t bytes) {
  std::string out(4 + bytes, '\xAB');
  StoreBE32(out.data(), announced);
  StoreLE16(out.data() + 4, kProtoPeer);
  out[6] = static_cast<char>(PEER_CHUNK_DATA);
  StoreLE32(out.data() + 7, announced - static_cast<uint32_t>(kPacketHeaderBytes));
  return out;
}

// No peer frame is larger than the largest packet: one at the limit is
// delivered, one byte more ends the connection before it is buffered.
TEST_F(TcpClientMgrTest, FramesAreLimitedToTheLargestPeerPacket) {
  a_->SetOwn(kLoopback);
  const struct {
    size_t frame;
    bool delivered;
  } cases[] = {{kMaxPeerPacketBytes, true}, {kMaxPeerPacketBytes + 1, false}};
  uint16_t port = 5000;
  for (const auto& c : cases) {
    const int fd = test::RawConnect(a_->mgr->port());
    ASSERT_TRUE(test::WriteAll(fd, HelloFrame(Claim(++port))));
    ASSERT_TRUE(test::WriteAll(fd, FrameStart(static_cast<uint32_t>(c.frame), c.frame)));
    if (c.delivered)
      EXPECT_TRUE(WaitUntil([&] { return a_->sink.got().size() == 1; }));
    else
      EXPECT_TRUE(test::ReadsEof(fd));
    close(fd);
  }
  EXPECT_EQ(a_->sink.got().size(), 1u);
}

// Strangers cannot grow the engine's memory: past the cap a new connection
// is closed at once, and while the connections hold more than the byte
// budget the one holding most is closed.
TEST_F(TcpClientMgrTest, ConnectionsAreCappedAndBuffersKeptWithinTheBudget) {
  a_->SetOwn(kLoopback);
  std::vector<int> fds;
  for (size_t i = 0; i < CTcpClientMgr::kMaxConnections; ++i) {
    fds.push_back(test::RawConnect(a_->mgr->port()));
    ASSERT_TRUE(test::WriteAll(fds.back(), HelloFrame(Claim(static_cast<uint16_t>(6000 + i)))));
    ASSERT_TRUE(WaitUntil([&] { return a_->Clients() == i + 1; }));
  }
  const int refused = test::RawConnect(a_->mgr->port());
  EXPECT_TRUE(test::ReadsEof(refused));
  close(refused);
  for (int fd : fds)
    close(fd);
  ASSERT_TRUE(WaitUntil([&] { return a_->Clients() == 0; }));

  CPeerByteBudget budget(150 * 1024);
  RunOn(&a_->thread, [&] { a_->mgr->SetByteBudget(&budget); });
  const size_t removed_before = a_->sink.removed().size();
  const int heavy = test::RawConnect(a_->mgr->port());
  ASSERT_TRUE(test::WriteAll(heavy, HelloFrame(Claim(7001))));
  ASSERT_TRUE(test::WriteAll(heavy, FrameStart(kMaxPeerPacketBytes, 100 * 1024)));
  ASSERT_TRUE(WaitUntil([&] { return budget.total() >= 100 * 1024; }));
  const int light = test::RawConnect(a_->mgr->port());
  ASSERT_TRUE(test::WriteAll(light, HelloFrame(Claim(7002))));
  ASSERT_TRUE(test::WriteAll(light, FrameStart(kMaxPeerPacketBytes, 60 * 1024)));
  EXPECT_TRUE(test::ReadsEof(heavy));
  ASSERT_TRUE(WaitUntil([&] { return a_->sink.removed().size() == removed_before + 1; }));
  EXPECT_EQ(a_->sink.removed().back().first, Text(SocketAddress(kLoopback, 7001)));
  pollfd p{light, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0); // still open
  RunOn(&a_->thread, [&] { a_->mgr->SetByteBudget(nullptr); });
  close(heavy);
  close(light);
}

TEST_F(TcpClientMgrTest, AClosedConnectionRemovesTheClientAndTheLink) {
  a_->SetOwn(0x7F000002);
  b_->SetOwn(kLoopback);
  a_->Send(*ChunkRequest(1), b_->own);
  ASSERT_TRUE(WaitUntil([&] { return b_->sink.got().size() == 1; }));
  const std::string b_key = Text(b_->own.local);
  b_.reset(); // the partner goes away
  ASSERT_TRUE(WaitUntil([&] { return a_->sink.removed().size() == 1; }));
  EXPECT_EQ(a_->sink.removed()[0], std::make_pair(b_key, false));
  EXPECT_TRUE(WaitUntil([&] { return a_->Clients() == 0; }));
}

TEST_F(TcpClientMgrTest, ABrokenHelloClosesTheConnectionAndUngreetedOnesAreBounded) {
  a_->SetOwn(kLoopback);
  // Partner-link frames before a hello are not delivered; a hello with a
  // cut address record ends the connection.
  const int bad = test::RawConnect(a_->mgr->port());
  ASSERT_GE(bad, 0);
  std::vector<uint8_t> frame;
  ChunkRequest(1)->Serialize(&frame);
  ASSERT_TRUE(test::WriteAll(bad, test::Frame(std::string(frame.begin(), frame.end()))));
  PacketPtr hello = CreatePacket(kProtoTcp, TCP_HELLO);
  hello->WriteUInt32(kLoopback); // 4 of the record's 20 bytes
  frame.clear();
  hello->Serialize(&frame);
  ASSERT_TRUE(test::WriteAll(bad, test::Frame(std::string(frame.begin(), frame.end()))));
  EXPECT_TRUE(test::ReadsEof(bad));
  close(bad);
  EXPECT_TRUE(a_->sink.got().empty());

  // Silent connections: the oldest goes once one more than the limit came.
  auto waiting = [&] {
    size_t n = 0;
    RunOn(&a_->thread, [&] { n = a_->mgr->ungreeted_count(); });
    return n;
  };
  std::vector<int> silent;
  for (size_t i = 0; i <= CTcpClientMgr::kMaxUngreeted; ++i) {
    silent.push_back(test::RawConnect(a_->mgr->port()));
    ASSERT_GE(silent.back(), 0);
    // One at a time, so that the small listen backlog never overflows.
    ASSERT_TRUE(
        WaitUntil([&] { return waiting() == std::min(i + 1, CTcpClientMgr::kMaxUngreeted); }));
  }
  EXPECT_TRUE(test::ReadsEof(silent.front()));
  EXPECT_EQ(waiting(), CTcpClientMgr::kMaxUngreeted);
  for (int fd : silent)
    close(fd);
}

} // namespace
} // namespace vod
