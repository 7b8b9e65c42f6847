// The tracker client on a real UDT port (CUDTSrv with its raw datagram
// channel) and a running engine thread: the send conditions, dispatch of what
// the tracker sends, the sender check, NAT_PUNCH opening a UDT connection and
// NAT_CONNECT a TCP connection back, and the whole exchange with the real
// tracker server.
#include "engine/core/p2p/trkclient.h"

#include <functional>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <udt/udt.h>

#include <gtest/gtest.h>

#include "engine/app/app.h"
#include "engine/app/persistentstore.h"
#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/p2p/trkpeerlistsink.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/udtsrv/udtsrv.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/rawdatagram.h"
#include "servers/common/udpserverloop.h"
#include "servers/tracker/memorypeerindex.h"
#include "servers/tracker/trackerserver.h"
#include "tests/engine/base/rawsocket.h"
#include "tests/engine/udtsrv/fakeudtpeer.h"
#include "tests/servers/childprocess.h"
#include "tests/servers/rawpeer.h"
#include "tests/support/freeport.h"
#include "tests/support/logcapture.h"
#include "tests/support/runon.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::RawPeer;
using test::RunOn;
using test::WaitUntil;

constexpr uint32_t kLoopback = 0x7F000001;

class ListSink : public CTrkPeerListSink {
public:
  void OnPeerList(PacketPtr packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.push_back(std::move(packet));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_.size();
  }
  PacketPtr Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    PacketPtr p = std::move(lists_.front());
    lists_.erase(lists_.begin());
    return p;
  }

private:
  std::mutex mutex_;
  std::vector<PacketPtr> lists_;
};

class TrkClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    UDT::startup();
    saved_settings_ = Settings::Get();
    Settings s = saved_settings_;
    s.udt_port = test::FreePort(SOCK_DGRAM);
    s.tcp_port = test::FreePort(SOCK_STREAM);
    Settings::SetForTesting(s);
    app_.Reset();
    app_.InitIdentity(registry_.path(), {kLoopback});
    CUDTSrv::ResetPreviousPortForTesting();
    engine_.Start();
    cache_ = std::make_unique<CacheManager>(&app_, nullptr, Settings::Get(), &meter_);
    udt_ = std::make_unique<CUDTSrv>(&app_, Settings::Get().udt_port, &meter_);
    tcp_ = std::make_unique<CTcpClientMgr>(&app_, Settings::Get().tcp_port, &meter_);
    ASSERT_TRUE(udt_->Init(&engine_));
    RunOn(&engine_, [this] { tcp_->Init(Thread::Current()); });
    client_ = std::make_unique<CTrkClient>(&app_);
    ASSERT_TRUE(client_->Init(&engine_, cache_.get(), udt_.get(), tcp_.get()));
    client_->SetPeerListSink(&lists_);
  }

  void TearDown() override {
    engine_.Stop();
    client_->Close();
    tcp_->Close();
    udt_->Close();
    client_.reset();
    tcp_.reset();
    udt_.reset();
    cache_.reset();
    UDT::cleanup();
    app_.Reset();
    Settings::SetForTesting(saved_settings_);
  }

  // The engine's UDT port on loopback.
  SocketAddress EnginePort() const { return SocketAddress(kLoopback, Settings::Get().udt_port); }
  // Sends from the engine thread, as the cache and the overlay do.
  bool SendToTracker(const PacketPtr& p) {
    bool sent = false;
    RunOn(&engine_, [&] { sent = client_->SendToTracker(p.get()); });
    return sent;
  }
  void UseTracker(const SocketAddress& tracker) {
    client_->SetTrackerAddress(SocketAddress::IPToString(tracker.ip()), tracker.port());
    ASSERT_TRUE(WaitUntil([&] { return client_->tracker_address() == tracker; }));
    EXPECT_EQ(app_.own_address().proxy, tracker);
  }
  SocketAddress Global() const { return app_.own_address().global; }
  // Asks `tracker` from `peer` and returns the identity it assigns there.
  static PeerId AssignedIdentity(RawPeer* peer, const SocketAddress& tracker) {
    peer->Send(*BuildTrkPeerRequest(FileId{}, PeerId{}, CPeerAddrInfo{}), tracker);
    PacketPtr list = peer->ReceiveType(kProtoTracker, TRK_PEER_LIST);
    EXPECT_NE(list, nullptr);
    if (list == nullptr)
      return {};
    list->ReadFileId();
    return list->ReadPeerId();
  }
  PeerId Me() const { return app_.peer_id_bytes(); }
  static PacketPtr Address(uint32_t ip, uint16_t port) {
    PacketPtr p = CreatePacket(kProtoTracker, TRK_ADDRESS);
    p->WriteIPv4(ip);
    p->WriteUInt16(port);
    return p;
  }
  static PacketPtr PeerList(const FileId& file) {
    PacketPtr p = CreatePacket(kProtoTracker, TRK_PEER_LIST);
    p->WriteFileId(file);
    return p;
  }

  test::LogCapture log_;
  Settings saved_settings_;
  test::TempDir registry_;
  CVodApp app_;
  TrafficMeter meter_;
  std::unique_ptr<CacheManager> cache_;
  std::unique_ptr<CUDTSrv> udt_;
  std::unique_ptr<CTcpClientMgr> tcp_;
  Thread engine_;
  std::unique_ptr<CTrkClient> client_;
  ListSink lists_;
};

TEST_F(TrkClientTest, NothingGoesOutBeforeATrackerAndTheUpnpReport) {
  RawPeer tracker, proxy;
  PacketPtr leave = BuildTrkLeave(app_.peer_id_bytes());
  EXPECT_FALSE(SendToTracker(leave));
  UseTracker(tracker.address());
  EXPECT_FALSE(SendToTracker(leave)); // the host has not reported UPnP yet
  EXPECT_FALSE(client_->SendTo(*leave, proxy.address()));

  app_.SetUPNPInfo(false, "", 0);
  EXPECT_TRUE(SendToTracker(leave));
  EXPECT_TRUE(client_->SendTo(*BuildNatNotify(1, 2), proxy.address()));
  SocketAddress from;
  PacketPtr got = tracker.Receive(std::chrono::seconds(5), &from);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->type(), TRK_LEAVE);
  EXPECT_EQ(from, EnginePort()); // from the UDT port itself
  got = proxy.Receive(std::chrono::seconds(5), &from);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->type(), NAT_NOTIFY);
  EXPECT_EQ(from, EnginePort());
}

// A page's tracker given as a dotted IP takes what the session sends right
// after naming it (the file's announcement, the first peer request).
TEST_F(TrkClientTest, ADottedTrackerIsUsedAtOnce) {
  RawPeer tracker;
  app_.SetUPNPInfo(false, "", 0);
  PacketPtr leave = BuildTrkLeave(app_.peer_id_bytes());
  bool sent = false;
  RunOn(&engine_, [&] {
    client_->SetTrackerAddress(SocketAddress::IPToString(tracker.address().ip()),
                               tracker.address().port(), true);
    sent = client_->SendToTracker(leave.get());
  });
  EXPECT_TRUE(sent);
  PacketPtr got = tracker.Receive(std::chrono::seconds(5), nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->type(), TRK_LEAVE);
}

TEST_F(TrkClientTest, WhatTheTrackerSendsIsDispatchedAndOthersAreNotBelieved) {
  RawPeer tracker, impostor;
  UseTracker(tracker.address());
  app_.SetUPNPInfo(false, "", 0);
  // Two reports, so that two TRK_ADDRESS answers are awaited.
  const PacketPtr status = BuildTrkStatus(Me(), app_.own_address(), {});
  ASSERT_TRUE(SendToTracker(status));
  ASSERT_TRUE(SendToTracker(status));
  // Someone else claims to be the tracker: dropped on arrival.
  impostor.Send(*Address(0x01020304, 5), EnginePort());
  ASSERT_TRUE(WaitUntil([&] { return client_->dropped_count() == 1; }));

  // From the tracker: a non-packet, a cut TRK_ADDRESS, an unknown type.
  const uint8_t junk[] = {1, 2, 3};
  std::vector<uint8_t> framed(kRawHeaderBytes);
  WriteRawHeader(framed.data(), 9);
  framed.insert(framed.end(), junk, junk + 3);
  tracker.SendBytes(framed, EnginePort());
  PacketPtr cut = CreatePacket(kProtoTracker, TRK_ADDRESS);
  cut->WriteUInt16(1);
  tracker.Send(*cut, EnginePort());
  tracker.Send(*CreatePacket(kProtoTracker, 99), EnginePort());
  tracker.Send(*Address(0x05060708, 9), EnginePort());
  ASSERT_TRUE(WaitUntil([&] { return Global() == SocketAddress(0x05060708, 9); }));
  EXPECT_TRUE(log_.Has("RECEIVE ERROR PACKET 21 : 58"));
  EXPECT_TRUE(log_.Has("error response from idxsrv..."));
  EXPECT_TRUE(log_.Has("LOCAL ADDRESS IS:\t[L(127.0.0.1:"));
  EXPECT_EQ(cache_->report_counter(), 0u);

  ASSERT_TRUE(SendToTracker(BuildTrkPeerRequest(FileId{}, Me(), {})));
  tracker.Send(*PeerList(FileId{}), EnginePort());
  ASSERT_TRUE(WaitUntil([&] { return lists_.count() == 1; }));
  EXPECT_EQ(lists_.Take()->length(), 16u);
  EXPECT_EQ(client_->dropped_count(), 2u); // the impostor and the junk
}

// The tracker's messages carry no nonce, but a candidate list names the file
// asked about and an address follows a report: from the tracker's own
// address, only answers to what was sent are taken.
TEST_F(TrkClientTest, TrackerAnswersToNothingAskedAreDropped) {
  RawPeer tracker, old_tracker;
  app_.SetUPNPInfo(false, "", 0);
  FileId asked, other;
  asked.bytes.fill(0xA1);
  other.bytes.fill(0xB2);
  struct Step {
    const char* name;
    std::function<void()> send; // what the engine sends first (may be nothing)
    PacketPtr answer;
    bool taken;
  };
  const CPeerAddrInfo own = app_.own_address();
  auto request = [&](const FileId& f) {
    return [&, f] { ASSERT_TRUE(SendToTracker(BuildTrkPeerRequest(f, Me(), own))); };
  };
  auto report = [&] { ASSERT_TRUE(SendToTracker(BuildTrkStatus(Me(), own, {}))); };
  auto nothing = [] {};
  UseTracker(old_tracker.address());
  request(asked)(); // asked of a tracker no longer used
  report();
  UseTracker(tracker.address());
  const Step steps[] = {
      {"an address before any report", nothing, Address(0x01010101, 1), false},
      {"a list of a file asked of the old tracker", nothing, PeerList(asked), false},
      {"a list of a file never asked", request(asked), PeerList(other), false},
      {"a list of the file asked", nothing, PeerList(asked), true},
      {"a second list for one request", nothing, PeerList(asked), false},
      {"an address after the request", nothing, Address(0x02020202, 2), true},
      {"a second address", nothing, Address(0x03030303, 3), false},
      {"an address after a report", report, Address(0x04040404, 4), true},
  };
  size_t lists = 0;
  uint64_t dropped = client_->dropped_count();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.send();
    const SocketAddress global_before = Global();
    const bool is_list = step.answer->type() == TRK_PEER_LIST;
    tracker.Send(*step.answer, EnginePort());
    if (step.taken) {
      ASSERT_TRUE(WaitUntil(
          [&] { return is_list ? lists_.count() == lists + 1 : Global() != global_before; }));
      lists += is_list ? 1 : 0;
    } else {
      ASSERT_TRUE(WaitUntil([&] { return client_->dropped_count() == dropped + 1; }));
      ++dropped;
      EXPECT_EQ(Global(), global_before);
      EXPECT_EQ(lists_.count(), lists);
    }
  }
  EXPECT_EQ(Global(), SocketAddress(0x04040404, 4));
}

// The last tracker, kept in a locked map: saved from the engine thread, read
// by the test.
class SettingStore : public CPersistentStore {
public:
  std::optional<std::string> GetSetting(uint32_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = settings_.find(n);
    return it == settings_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool PutSetting(uint32_t n, std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_[n] = std::string(bytes);
    return true;
  }
  std::optional<std::string> GetNamed(std::string_view) override { return std::nullopt; }
  bool PutNamed(std::string_view, std::string_view) override { return true; }

private:
  std::mutex mutex_;
  std::map<uint32_t, std::string> settings_;
};

// A page names the tracker: it is used at once but saved as the last tracker
// only once it has answered, so a page naming a host that never answers
// cannot replace the tracker that works for the next start.
TEST_F(TrkClientTest, ANamedTrackerIsSavedOnlyOnceItHasAnswered) {
  SettingStore store;
  app_.SetStore(&store);
  RawPeer silent, tracker;
  auto saved = [&] {
    const auto record = store.GetSetting(1);
    if (!record || record->size() < 4)
      return SocketAddress();
    const std::string host = record->substr(2, record->size() - 4);
    return SocketAddress(
        host, LoadBE16(reinterpret_cast<const uint8_t*>(record->data()) + record->size() - 2),
        true);
  };
  auto named = [&](const RawPeer& peer) {
    client_->SetTrackerAddress(SocketAddress::IPToString(peer.address().ip()),
                               peer.address().port(), /*save=*/true);
    ASSERT_TRUE(WaitUntil([&] { return client_->tracker_address() == peer.address(); }));
  };
  named(silent);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(saved(), SocketAddress()); // used, not saved

  named(tracker);
  PacketPtr answer = CreatePacket(kProtoTracker, TRK_ADDRESS);
  answer->WriteIPv4(0x05060708);
  answer->WriteUInt16(9);
  tracker.Send(*answer, EnginePort());
  ASSERT_TRUE(WaitUntil([&] { return saved() == tracker.address(); }));
  app_.SetStore(nullptr);
}

TEST_F(TrkClientTest, NatPunchOpensAUdtConnectionThatCarriesNatReplyFirst) {
  RawPeer tracker;
  UseTracker(tracker.address());
  test::FakeUdtPeer partner;
  ASSERT_TRUE(partner.Listen());
  PacketPtr punch = CreatePacket(kProtoNat, NAT_PUNCH);
  punch->WriteIPv4(kLoopback);
  punch->WriteUInt16(partner.port());
  tracker.Send(*punch, EnginePort());

  const int connection = partner.Accept();
  ASSERT_GE(connection, 0);
  PacketPtr reply = test::FakeUdtPeer::ReceivePacket(connection);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->protocol(), kProtoNat);
  EXPECT_EQ(reply->type(), NAT_REPLY);
  EXPECT_EQ(reply->ReadPeerAddrInfo().local.ip(), kLoopback);
  EXPECT_TRUE(log_.Has("connect to 127.0.0.1:" + std::to_string(partner.port()) + " for bunching"));
}

TEST_F(TrkClientTest, NatConnectMakesTheEngineConnectBackOverTcp) {
  RawPeer tracker;
  UseTracker(tracker.address());
  test::RawListener listener;
  CPeerAddrInfo requester;
  requester.local = SocketAddress(kLoopback, listener.port());
  requester.global = requester.local; // reachable
  PacketPtr order = CreatePacket(kProtoNat, NAT_CONNECT);
  order->WritePeerAddrInfo(requester);
  tracker.Send(*order, EnginePort());

  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  // TCP_HELLO first, then the empty NAT_REPLY, one packet per frame.
  for (uint8_t expected : {TCP_HELLO, NAT_REPLY}) {
    uint8_t head[4];
    ASSERT_TRUE(test::ReadExact(fd, head, 4));
    std::vector<uint8_t> frame(LoadBE32(head));
    ASSERT_TRUE(test::ReadExact(fd, frame.data(), frame.size()));
    PacketPtr p = ParsePacket(frame);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type(), expected);
  }
  close(fd);
}

// The real tracker on loopback, on a thread of its own until Stop or the end
// of the test (a failed assertion included).
class RealTracker {
public:
  RealTracker()
      : server_(
            std::make_unique<servers::MemoryPeerIndex>(servers::IndexTimeouts{}), {},
            [this](std::span<const uint8_t> b, const SocketAddress& to) { loop_.SendTo(b, to); }) {
    std::string error;
    opened_ = loop_.Open(SocketAddress(kLoopback, 0), &error);
    if (opened_)
      thread_ = std::thread([this] {
        loop_.Run([this](std::span<const uint8_t> d,
                         const SocketAddress& from) { server_.OnDatagram(d, from); },
                  [this] { server_.Expire(); }, 1000);
      });
  }
  ~RealTracker() { Stop(); }
  bool ok() const { return opened_; }
  SocketAddress address() const { return loop_.local_address(); }
  // Stops the tracker; its counters are final then.
  servers::TrackerStats Stop() {
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
    return server_.stats();
  }

private:
  servers::UdpServerLoop loop_;
  servers::TrackerServer server_;
  std::thread thread_;
  bool opened_ = false;
};

TEST_F(TrkClientTest, WithTheRealTrackerTheEngineLearnsItsAddressFindsPeersAndIsRelayedTo) {
  RealTracker tracker;
  ASSERT_TRUE(tracker.ok());
  UseTracker(tracker.address());
  app_.SetUPNPInfo(false, "", 0);

  // The first report, under the identity the engine made for itself: the
  // tracker answers with the identity of the address it saw, the engine
  // reports again under it and is then told that address.
  FileId file;
  file.bytes.fill(0xAB);
  const PeerId made = Me();
  const std::vector<TrkFileEntry> files{{file, "/c/a.flv", 3, true}};
  ASSERT_TRUE(SendToTracker(BuildTrkFileList(made, app_.own_address(), {}, files, true)));
  ASSERT_TRUE(WaitUntil([&] { return Global() == EnginePort(); }));
  const PeerId me = Me();
  EXPECT_NE(me, made);

  // Another peer, with the identity it was given, holds the file; the engine
  // asks and its overlay gets it.
  RawPeer other;
  const PeerId other_id = AssignedIdentity(&other, tracker.address());
  test::RawListener other_tcp;
  CPeerAddrInfo other_own;
  other_own.local = SocketAddress(kLoopback, other_tcp.port());
  other.Send(*BuildTrkFileList(other_id, other_own, {}, files, true), tracker.address());
  ASSERT_NE(other.ReceiveType(kProtoTracker, TRK_ADDRESS), nullptr);
  ASSERT_TRUE(SendToTracker(BuildTrkPeerRequest(file, me, app_.own_address())));
  ASSERT_TRUE(WaitUntil([&] { return lists_.count() == 1; }));
  PacketPtr list = lists_.Take();
  EXPECT_EQ(list->ReadFileId(), file);
  EXPECT_EQ(list->ReadPeerId(), me);
  EXPECT_EQ(list->ReadPeerAddrInfo().global, EnginePort());
  EXPECT_EQ(list->ReadPeerId(), other_id);
  EXPECT_EQ(list->ReadPeerAddrInfo().global, other.address());

  // The other peer asks, through the tracker, to be connected back.
  other.Send(*BuildNatConnectRequest(kLoopback, EnginePort().port(), other_own), tracker.address());
  const int fd = other_tcp.Accept();
  EXPECT_GE(fd, 0);
  if (fd >= 0)
    close(fd);

  tracker.Stop();
}

// The tracker lists candidates only to a peer that has reported under the
// identity it assigned to the peer's address. A new engine whose first word
// to a tracker is a peer request (a page opened before any report went out)
// is told that identity in its first list, reports under it and asks again by
// itself: its second list has the candidate (before, it waited for the next
// request, a minute later). Asked again, the first list has it, and nothing
// more is sent.
TEST_F(TrkClientTest, ANewEngineAdoptsTheIdentityGivenAndHasCandidatesInItsSecondList) {
  RealTracker tracker;
  ASSERT_TRUE(tracker.ok());
  FileId file;
  file.bytes.fill(0xCD);
  RawPeer other;
  const PeerId other_id = AssignedIdentity(&other, tracker.address());
  const std::vector<TrkFileEntry> files{{file, "/c/b.flv", 3, true}};
  other.Send(*BuildTrkFileList(other_id, CPeerAddrInfo{}, {}, files, true), tracker.address());
  ASSERT_NE(other.ReceiveType(kProtoTracker, TRK_ADDRESS), nullptr);

  UseTracker(tracker.address());
  app_.SetUPNPInfo(false, "", 0);
  const PeerId made = Me();
  ASSERT_TRUE(SendToTracker(BuildTrkPeerRequest(file, made, app_.own_address())));
  ASSERT_TRUE(WaitUntil([&] { return lists_.count() == 2; }));
  PacketPtr first = lists_.Take();
  EXPECT_EQ(first->ReadFileId(), file);
  const PeerId given = first->ReadPeerId();
  EXPECT_NE(given, made);
  EXPECT_EQ(given, Me());
  first->ReadPeerAddrInfo();
  EXPECT_EQ(first->Remaining(), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_TRUE(SendToTracker(BuildTrkPeerRequest(file, Me(), app_.own_address())));
      ASSERT_TRUE(WaitUntil([&] { return lists_.count() == 1; }));
    }
    PacketPtr list = lists_.Take();
    list->ReadFileId();
    EXPECT_EQ(list->ReadPeerId(), given);
    list->ReadPeerAddrInfo();
    ASSERT_GE(list->Remaining(), 16u);
    EXPECT_EQ(list->ReadPeerId(), other_id);
  }
  // The other peer's first request; the engine's registration and request
  // under its own identity, then under the given one, and the last request.
  const servers::TrackerStats stats = tracker.Stop();
  EXPECT_EQ(stats.unproven, 1u + 2u);
  EXPECT_EQ(stats.handled, 2u + 2u + 2u + 1u);
  EXPECT_EQ(lists_.count(), 0u);
}

// A tracker that gives another identity in every list (a broken one, or an
// impostor racing it) gets one report per change and one request again per
// file within the answer window, not an endless exchange.
TEST_F(TrkClientTest, AnIdentityThatKeepsChangingIsAskedAgainOncePerWindow) {
  RawPeer tracker;
  UseTracker(tracker.address());
  app_.SetUPNPInfo(false, "", 0);
  FileId file;
  file.bytes.fill(0x5E);
  ASSERT_TRUE(SendToTracker(BuildTrkPeerRequest(file, Me(), app_.own_address())));
  // The status that goes before a first request, and the request.
  ASSERT_NE(tracker.ReceiveType(kProtoTracker, TRK_STATUS), nullptr);
  ASSERT_NE(tracker.ReceiveType(kProtoTracker, TRK_PEER_REQUEST), nullptr);
  for (uint8_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(static_cast<int>(n));
    PacketPtr list = CreatePacket(kProtoTracker, TRK_PEER_LIST);
    list->WriteFileId(file);
    PeerId given;
    given.fill(n);
    list->WritePeerId(given);
    list->WritePeerAddrInfo(CPeerAddrInfo{});
    tracker.Send(*list, EnginePort());
    ASSERT_TRUE(WaitUntil([&] { return lists_.count() == n; }));
    EXPECT_EQ(Me(), given);
    // A report under each new identity...
    PacketPtr status = tracker.ReceiveType(kProtoTracker, TRK_STATUS);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->ReadPeerId(), given);
    // ... but only the first change asks again: what the engine sends after
    // the list (on its thread, so after anything the list caused) comes next.
    ASSERT_TRUE(SendToTracker(BuildTrkLeave(given)));
    PacketPtr next = tracker.Receive();
    ASSERT_NE(next, nullptr);
    if (n == 1) {
      ASSERT_EQ(next->type(), TRK_PEER_REQUEST);
      EXPECT_EQ(next->ReadFileId(), file);
      EXPECT_EQ(next->ReadPeerId(), given);
      next = tracker.Receive();
      ASSERT_NE(next, nullptr);
    }
    EXPECT_EQ(next->type(), TRK_LEAVE);
  }
}

} // namespace
} // namespace vod
