// The schedule server: its configuration file (forms, errors, limits) and its
// answers over real loopback UDP.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "servers/common/udpserverloop.h"
#include "servers/schedule/scheduleconfig.h"
#include "servers/schedule/scheduleserver.h"
#include "tests/servers/rawpeer.h"

namespace vod {
namespace {

using servers::ScheduleConfig;

std::string CacheList(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += " 10.0.0." + std::to_string(i % 250 + 1) + ":80";
  return s;
}

TEST(ScheduleConfigTest, ReadsChannelsAndTheDefaultAndRefusesBadLines) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {"channels and default",
       "# comment\n\n7 1.2.3.4:7000 5.6.7.8:80 9.9.9.9:81  # trailing\n* 1.1.1.1:1\n", true, ""},
      {"tracker only", "4294967295 1.2.3.4:7000\n", true, ""},
      {"no tracker", "7\n", false, "line 1"},
      {"named tracker", "7 tracker.example:7000\n", false, "tracker"},
      {"port 0", "7 1.2.3.4:0\n", false, "tracker"},
      {"bad cache", "\n7 1.2.3.4:7000 5.6.7.8\n", false, "line 2: bad cache server"},
      {"bad channel", "x7 1.2.3.4:7000\n", false, "bad channel id"},
      {"channel too big", "4294967296 1.2.3.4:7000\n", false, "bad channel id"},
      {"cache servers at the limit", "7 1.2.3.4:7000" + CacheList(ScheduleConfig::kMaxCacheServers),
       true, ""},
      {"one cache server too many",
       "7 1.2.3.4:7000" + CacheList(ScheduleConfig::kMaxCacheServers + 1), false, "more than"},
      {"line at the limit",
       "7 1.2.3.4:7000 #" + std::string(ScheduleConfig::kMaxLineBytes - 16, 'x'), true, ""},
      {"line one past the limit",
       "7 1.2.3.4:7000 #" + std::string(ScheduleConfig::kMaxLineBytes - 15, 'x'), false,
       "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleConfig config;
    std::string error;
    EXPECT_EQ(config.Parse(c.text, &error), c.ok) << error;
    // find("") is 0, so this check only bites for cases with a non-empty error_part.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }

  ScheduleConfig config;
  std::string error;
  // Parses the first case again to look at its entries. Channel 8 has no line of its own, so Find
  // falls back to the * default.
  ASSERT_TRUE(config.Parse(cases[0].text, &error));
  const servers::ScheduleEntry* seven = config.Find(7);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->tracker, SocketAddress(0x01020304, 7000));
  EXPECT_EQ(seven->cache_servers, (std::vector<SocketAddress>{{0x05060708, 80}, {0x09090909, 81}}));
  ASSERT_NE(config.Find(8), nullptr);
  EXPECT_EQ(config.Find(8)->tracker, SocketAddress(0x01010101, 1));
  // Without a * line, an unknown channel finds nothing.
  ScheduleConfig no_default;
  ASSERT_TRUE(no_default.Parse("7 1.2.3.4:7000\n", &error));
  EXPECT_EQ(no_default.Find(8), nullptr);
}

class ScheduleServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(config_.Parse("7 1.2.3.4:7000 5.6.7.8:80 9.9.9.9:81\n8 2.2.2.2:2\n", &error));
    ASSERT_TRUE(loop_.Open(SocketAddress(0x7F000001, 0), &error)) << error;
    // The server answers through the loop's own socket, so replies come from the address the
    // client sent to.
    server_ = std::make_unique<servers::ScheduleServer>(
        &config_,
        [this](std::span<const uint8_t> b, const SocketAddress& to) { loop_.SendTo(b, to); });
    thread_ = std::thread([this] {
      loop_.Run([this](std::span<const uint8_t> d,
                       const SocketAddress& from) { server_->OnDatagram(d, from); },
                nullptr, 1000);
    });
  }
  void TearDown() override {
    // Stop comes before join so that Run can return and the loop's thread can end.
    loop_.Stop();
    thread_.join();
  }

  ScheduleConfig config_;
  servers::UdpServerLoop loop_;
  std::unique_ptr<servers::ScheduleServer> server_;
  std::thread thread_;
};

TEST_F(ScheduleServerTest, AnswersAKnownChannelAndIgnoresEverythingElse) {
  test::RawPeer client(false);
  const SocketAddress server = loop_.local_address();
  // Unknown channel, another message, a short request, garbage: no answer.
  client.Send(*BuildSchedRequest(0x08080808, 99), server);
  client.Send(*CreatePacket(kProtoSchedule, SCHED_RESPONSE), server);
  PacketPtr short_request = CreatePacket(kProtoSchedule, SCHED_REQUEST);
  // A request holding only a 4-byte value is too short to be answered.
  short_request->WriteUInt32(1);
  client.Send(*short_request, server);
  const uint8_t garbage[] = {5, 0, 71};
  client.SendBytes(garbage, server);

  // Sent after the four ignored datagrams, so a reply to any of them would come before this one
  // and fail the checks below.
  client.Send(*BuildSchedRequest(0x08080808, 7), server);
  PacketPtr answer = client.Receive();
  ASSERT_NE(answer, nullptr); // the first answer is the one for channel 7
  EXPECT_EQ(answer->protocol(), kProtoSchedule);
  EXPECT_EQ(answer->type(), SCHED_RESPONSE);
  // The response gives the tracker and then each cache server in configuration order, each as a
  // 4-byte IPv4 address and a 2-byte port; Remaining of 0 shows nothing follows.
  EXPECT_EQ(answer->ReadIPv4(), 0x01020304u);
  EXPECT_EQ(answer->ReadUInt16(), 7000);
  EXPECT_EQ(answer->ReadIPv4(), 0x05060708u);
  EXPECT_EQ(answer->ReadUInt16(), 80);
  EXPECT_EQ(answer->ReadIPv4(), 0x09090909u);
  EXPECT_EQ(answer->ReadUInt16(), 81);
  EXPECT_EQ(answer->Remaining(), 0u);

  client.Send(*BuildSchedRequest(0, 8), server);
  answer = client.Receive();
  ASSERT_NE(answer, nullptr);
  // Channel 8 has no cache servers, so the response is one address: 4 bytes of IPv4 and 2 of port.
  EXPECT_EQ(answer->length(), 6u); // the tracker alone
}

} // namespace
} // namespace vod
