// The schedule-server client on a running engine thread: the DNS server it
// reports, the request rule, the answer against the real schedule server,
// answers from elsewhere or unasked, cut answers, the cache-server lists
// (one per schedule server and channel) and their limits.
#include "engine/core/p2p/schedulesrv.h"

#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/thread.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "servers/common/udpserverloop.h"
#include "servers/schedule/scheduleconfig.h"
#include "servers/schedule/scheduleserver.h"
#include "tests/servers/rawpeer.h"
#include "tests/support/runon.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::RunOn;
using test::WaitUntil;

TEST(ScheduleDnsTest, TheFirstIpv4NameserverOfResolvConfIsReported) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    uint32_t ip;
  };
  const Case cases[] = {
      {"plain", "nameserver 10.0.0.53\nnameserver 8.8.8.8\n", 0x0A000035},
      {"ipv6 first, options, comments",
       "# generated\nsearch lan\nnameserver fe80::1%eth0\n  nameserver\t192.168.1.1 # router\n",
       0xC0A80101},
      {"other keywords only", "nameserverx 1.2.3.4\ndomain x\nnameserver\n", 0},
      {"line at the limit",
       "nameserver 1.2.3.4 #" + std::string(CScheduleSrv::kMaxResolvLine - 20, 'x') + "\n",
       0x01020304},
      {"line one past the limit",
       "nameserver 1.2.3.4 #" + std::string(CScheduleSrv::kMaxResolvLine - 19, 'x') + "\n", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/resolv.conf";
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(CScheduleSrv::ReadDnsServer(path), c.ip);
  }
  EXPECT_EQ(CScheduleSrv::ReadDnsServer(dir.path() + "/missing"), 0u);
}

class ScheduleSrvTest : public ::testing::Test {
protected:
  void SetUp() override {
    app_.Reset();
    std::ofstream(dir_.path() + "/resolv.conf") << "nameserver 9.9.9.9\n";
    thread_.Start();
    srv_ = std::make_unique<CScheduleSrv>(&tracker_, &app_);
    RunOn(&thread_, [this] { ASSERT_TRUE(srv_->Init(&thread_, dir_.path() + "/resolv.conf")); });
  }
  void TearDown() override {
    RunOn(&thread_, [this] { srv_->Close(); });
    thread_.Stop();
    srv_.reset();
    app_.Reset();
  }

  void Request(const SocketAddress& server, uint32_t channel) {
    RunOn(&thread_, [&] { srv_->Request(server, channel); });
  }
  template <typename T> T Read(T (*fn)(CScheduleSrv*)) {
    T value{};
    RunOn(&thread_, [&] { value = fn(srv_.get()); });
    return value;
  }
  std::vector<SocketAddress> CacheServers(const SocketAddress& server, uint32_t channel) {
    std::vector<SocketAddress> list;
    RunOn(&thread_, [&] { list = srv_->cache_servers(server, channel); });
    return list;
  }
  std::optional<SocketAddress> FirstCacheServer(const SocketAddress& server, uint32_t channel) {
    std::optional<SocketAddress> first;
    RunOn(&thread_, [&] { first = srv_->FirstCacheServer(server, channel); });
    return first;
  }
  // Asks `server` for `channel` and waits for the request to arrive.
  void Asked(test::RawPeer* server, uint32_t channel) {
    Request(server->address(), channel);
    PacketPtr request = server->Receive();
    ASSERT_NE(request, nullptr);
    request->ReadIPv4();
    ASSERT_EQ(request->ReadUInt32(), channel);
  }
  uint64_t Dropped() {
    return Read<uint64_t>([](CScheduleSrv* s) { return s->dropped_count(); });
  }
  CScheduleSrv::State State() {
    return Read<CScheduleSrv::State>([](CScheduleSrv* s) { return s->state(); });
  }
  SocketAddress Local() {
    return SocketAddress(0x7F000001,
                         Read<uint16_t>([](CScheduleSrv* s) { return s->local_address().port(); }));
  }
  // Answers as a schedule server would, from `from`.
  void Answer(test::RawPeer* from, const std::vector<std::pair<uint32_t, uint16_t>>& entries,
              size_t cut = 0) {
    PacketPtr p = CreatePacket(kProtoSchedule, SCHED_RESPONSE);
    for (auto [ip, port] : entries) {
      p->WriteIPv4(ip);
      p->WriteUInt16(port);
    }
    std::vector<uint8_t> bytes;
    p->Serialize(&bytes);
    bytes.resize(bytes.size() - cut);
    StoreLE32(bytes.data() + 3, static_cast<uint32_t>(bytes.size() - 7)); // what is left
    from->SendBytes(bytes, Local());
  }

  test::TempDir dir_;
  CVodApp app_;
  Thread thread_;
  // Never started: it only takes the tracker an answer names.
  CTrkClient tracker_{&app_};
  std::unique_ptr<CScheduleSrv> srv_;
};

TEST_F(ScheduleSrvTest, TheRealScheduleServerNamesTheTrackerAndTheCacheServers) {
  servers::ScheduleConfig config;
  std::string error;
  ASSERT_TRUE(config.Parse("7 127.0.0.1:7000 127.0.0.1:80 127.0.0.2:81\n", &error));
  servers::UdpServerLoop loop;
  ASSERT_TRUE(loop.Open(SocketAddress(0x7F000001, 0), &error));
  servers::ScheduleServer server(
      &config, [&](std::span<const uint8_t> b, const SocketAddress& to) { loop.SendTo(b, to); });
  std::thread t([&] {
    loop.Run(
        [&](std::span<const uint8_t> d, const SocketAddress& from) { server.OnDatagram(d, from); },
        nullptr, 1000);
  });
  Request(loop.local_address(), 7);
  ASSERT_TRUE(WaitUntil([&] { return CacheServers(loop.local_address(), 7).size() == 2; }));
  loop.Stop();
  t.join();
  EXPECT_EQ(State(), CScheduleSrv::kAnswered);
  EXPECT_EQ(CacheServers(loop.local_address(), 7),
            (std::vector<SocketAddress>{{0x7F000001, 80}, {0x7F000002, 81}}));
  EXPECT_EQ(Read<SocketAddress>([](CScheduleSrv* s) { return s->tracker_address(); }),
            SocketAddress(0x7F000001, 7000));
  // The tracker client and the own record learnt the tracker too.
  EXPECT_EQ(tracker_.tracker_address(), SocketAddress(0x7F000001, 7000));
  EXPECT_EQ(app_.own_address().proxy, SocketAddress(0x7F000001, 7000));
  // With cache servers known, the same channel is not asked again.
  Request(loop.local_address(), 7);
  EXPECT_EQ(State(), CScheduleSrv::kAnswered);
}

TEST_F(ScheduleSrvTest, AnUnansweredRequestIsRepeatedByTheTimerNotByCallers) {
  test::RawPeer server(false);
  Request(server.address(), 5);
  PacketPtr first = server.Receive();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type(), SCHED_REQUEST);
  EXPECT_EQ(first->ReadIPv4(), 0x09090909u); // the DNS server of resolv.conf
  EXPECT_EQ(first->ReadUInt32(), 5u);
  Request(server.address(), 5); // within 2 s of the first: not sent
  Request(server.address(), 6); // nor for another channel
  // The timer sends the remembered request again (the one for channel 6
  // was dropped: a caller's request waits out the 2 s like any other).
  PacketPtr second = server.Receive(std::chrono::seconds(5));
  ASSERT_NE(second, nullptr);
  second->ReadIPv4();
  EXPECT_EQ(second->ReadUInt32(), 5u);
  EXPECT_EQ(State(), CScheduleSrv::kRequestSent);
}

// A server given by name is looked up off the engine thread; the request
// goes out when the answer comes back to the loop.
TEST_F(ScheduleSrvTest, AServerGivenByNameIsAskedOnceItsNameIsLookedUp) {
  test::RawPeer server(false);
  // "localhost" comes from the hosts file; no query leaves the machine.
  Request(SocketAddress("localhost", server.address().port()), 5);
  PacketPtr first = server.Receive(std::chrono::seconds(5));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type(), SCHED_REQUEST);
  first->ReadIPv4();
  EXPECT_EQ(first->ReadUInt32(), 5u);
  EXPECT_EQ(Read<SocketAddress>([](CScheduleSrv* s) { return s->server_address(); }),
            SocketAddress(0x7F000001, server.address().port()));
}

TEST_F(ScheduleSrvTest, OnlyTheServerAskedIsBelievedAndCutAnswersAreUsedUpToTheCut) {
  test::RawPeer server(false), other(false);
  Request(server.address(), 5);
  ASSERT_NE(server.Receive(), nullptr);

  // From another address: dropped, however well formed.
  Answer(&other, {{0x01010101, 1}, {0x02020202, 2}});
  ASSERT_TRUE(WaitUntil([&] { return Dropped() == 1; }));
  // Shorter than a tracker address: dropped whole.
  Answer(&server, {{0x03030303, 3}}, 1);
  // A tracker, one whole entry and a cut one.
  Answer(&server, {{0x7F000001, 7000}, {0x04040404, 4}, {0x05050505, 5}}, 2);
  ASSERT_TRUE(WaitUntil([&] { return !CacheServers(server.address(), 5).empty(); }));
  EXPECT_EQ(CacheServers(server.address(), 5), (std::vector<SocketAddress>{{0x04040404, 4}}));
  EXPECT_EQ(Read<SocketAddress>([](CScheduleSrv* s) { return s->tracker_address(); }),
            SocketAddress(0x7F000001, 7000));
}

TEST_F(ScheduleSrvTest, AnAnswerReplacesTheListAndAnUnaskedAnswerIsDropped) {
  test::RawPeer server(false);
  ASSERT_NO_FATAL_FAILURE(Asked(&server, 5));
  Answer(&server, {{0x7F000001, 7000}, {0x01010101, 1}, {0, 0}, {0x02020202, 2}});
  ASSERT_TRUE(WaitUntil([&] { return CacheServers(server.address(), 5).size() == 1; }));
  EXPECT_EQ(State(), CScheduleSrv::kAnswered);

  // No request waits: a second answer, even from the server, is not taken.
  Answer(&server, {{0x7F000009, 9000}, {0x03030303, 3}});
  ASSERT_TRUE(WaitUntil([&] { return Dropped() == 1; }));
  ASSERT_NO_FATAL_FAILURE(Asked(&server, 6)); // an answered client asks at once
  std::vector<std::pair<uint32_t, uint16_t>> many{{0x7F000001, 7000}};
  for (uint16_t i = 0; i < CScheduleSrv::kMaxCacheServers; ++i)
    many.push_back({0x0A000000u + i, i});
  Answer(&server, many);
  ASSERT_TRUE(WaitUntil([&] { return State() == CScheduleSrv::kAnswered; }));
  EXPECT_EQ(CacheServers(server.address(), 5), (std::vector<SocketAddress>{{0x01010101, 1}}));
  EXPECT_EQ(Read<SocketAddress>([](CScheduleSrv* s) { return s->tracker_address(); }),
            SocketAddress(0x7F000001, 7000));
  // Past the limit the rest of an answer goes.
  const std::vector<SocketAddress> six = CacheServers(server.address(), 6);
  ASSERT_EQ(six.size(), CScheduleSrv::kMaxCacheServers);
  EXPECT_EQ(six.back(), SocketAddress(0x0A000000u + CScheduleSrv::kMaxCacheServers - 1,
                                      CScheduleSrv::kMaxCacheServers - 1));

  // Asked again, the server's answer replaces its list for the channel.
  ASSERT_NO_FATAL_FAILURE(Asked(&server, 5));
  Answer(&server, {{0x7F000001, 7000}, {0x04040404, 4}});
  ASSERT_TRUE(WaitUntil([&] {
    return CacheServers(server.address(), 5) == std::vector<SocketAddress>{{0x04040404, 4}};
  }));
}

// A page may name any schedule server. What it answers must never become the
// source of files whose channel URL names another one.
TEST_F(ScheduleSrvTest, ASecondScheduleServerNeverServesTheFilesOfTheFirst) {
  test::RawPeer first(false), second(false);
  ASSERT_NO_FATAL_FAILURE(Asked(&second, 5)); // the page's server answers first
  Answer(&second, {{0x7F000001, 7001}, {0x0B0B0B0B, 11}, {0x0C0C0C0C, 12}});
  ASSERT_TRUE(WaitUntil([&] { return State() == CScheduleSrv::kAnswered; }));
  EXPECT_EQ(FirstCacheServer(first.address(), 5), std::nullopt);

  ASSERT_NO_FATAL_FAILURE(Asked(&first, 5));
  Answer(&first, {{0x7F000001, 7000}, {0x01010101, 1}});
  ASSERT_TRUE(WaitUntil([&] { return State() == CScheduleSrv::kAnswered; }));
  EXPECT_EQ(FirstCacheServer(first.address(), 5), SocketAddress(0x01010101, 1));
  EXPECT_EQ(CacheServers(first.address(), 5), (std::vector<SocketAddress>{{0x01010101, 1}}));
  EXPECT_EQ(FirstCacheServer(second.address(), 5), SocketAddress(0x0B0B0B0B, 11));
  // Nor another channel of the same server, nor the same server by another name.
  EXPECT_EQ(FirstCacheServer(first.address(), 6), std::nullopt);
  EXPECT_EQ(FirstCacheServer(SocketAddress("localhost", first.address().port()), 5), std::nullopt);
}

TEST_F(ScheduleSrvTest, ListsAreBoundedByDroppingTheOneAnsweredLongestAgo) {
  test::RawPeer server(false);
  const uint32_t count = static_cast<uint32_t>(CScheduleSrv::kMaxCacheLists) + 1;
  for (uint32_t channel = 1; channel <= count; ++channel) {
    ASSERT_NO_FATAL_FAILURE(Asked(&server, channel));
    Answer(&server, {{0x7F000001, 7000}, {0x0A000000u + channel, 80}});
    ASSERT_TRUE(WaitUntil([&] { return State() == CScheduleSrv::kAnswered; }));
  }
  EXPECT_EQ(Read<size_t>([](CScheduleSrv* s) { return s->cache_list_count(); }),
            CScheduleSrv::kMaxCacheLists);
  EXPECT_EQ(FirstCacheServer(server.address(), 1), std::nullopt);
  EXPECT_EQ(FirstCacheServer(server.address(), count), SocketAddress(0x0A000000u + count, 80));
}

TEST_F(ScheduleSrvTest, RedirectsMoveCacheServersAndFailuresRemoveThem) {
  test::RawPeer server(false);
  ASSERT_NO_FATAL_FAILURE(Asked(&server, 5));
  Answer(&server, {{0x7F000001, 7000}, {0x01010101, 1}, {0x02020202, 2}, {0x03030303, 3}});
  ASSERT_TRUE(WaitUntil([&] { return CacheServers(server.address(), 5).size() == 3; }));
  RunOn(&thread_, [&] {
    srv_->UpdateCacheServer(SocketAddress(0x01010101, 1), 11); // first: replaced in place
    srv_->UpdateCacheServer(SocketAddress(0x02020202, 2), 22); // other: moved to the end
    srv_->UpdateCacheServer(SocketAddress(0x09090909, 9), 99); // unknown: nothing
    srv_->RemoveCacheServer(SocketAddress(0x03030303, 3));
  });
  EXPECT_EQ(CacheServers(server.address(), 5),
            (std::vector<SocketAddress>{{0x01010101, 11}, {0x02020202, 22}}));
  EXPECT_EQ(FirstCacheServer(server.address(), 5), SocketAddress(0x01010101, 11));
}

} // namespace
} // namespace vod
