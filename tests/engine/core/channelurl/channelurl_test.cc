/*
 * Tests CChannelURL, which cuts a channel string into id, path, origin host and port, tracker host
 * and port, and an optional schedule-mode field, then resolves the host names. The fixture keeps
 * everything off the network: an injected name lookup answers from a map and records every name
 * asked, and an in-memory store takes the place of the app's persistent store that holds cached
 * DNS answers. Further tests cover URL building from the parsed fields, UrlDecode and UrlEncode,
 * and CChannelURLTable, which maps a FileId to one CChannelURL that it owns and parses again on
 * each update.
 */
#include "engine/core/channelurl/channelurl.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/app.h"
#include "engine/app/persistentstore.h"
#include "engine/base/logging.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/channelurl/urlcoding.h"
#include "tests/support/logcapture.h"

namespace vod {
namespace {

// Packs four octets with the first one highest, e.g. Ip(10, 0, 0, 1) is 0x0A000001, the form the
// parsed address lists are compared in.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// GetSetting always answers nothing and PutSetting accepts and drops its bytes; only the named
// entries are kept, in the map below.
class MemoryStore : public CPersistentStore {
public:
  std::optional<std::string> GetSetting(uint32_t) override { return std::nullopt; }
  bool PutSetting(uint32_t, std::string_view) override { return true; }
  std::optional<std::string> GetNamed(std::string_view key) override {
    auto it = named.find(std::string(key));
    if (it == named.end())
      return std::nullopt;
    return it->second;
  }
  bool PutNamed(std::string_view key, std::string_view bytes) override {
    named[std::string(key)] = std::string(bytes);
    return true;
  }
  std::map<std::string, std::string> named;
};

// Keeps every test off the network: names resolve through `answers`, and the
// DNS answer cache is an in-memory store.
class ChannelUrlTest : public ::testing::Test {
protected:
  // A host missing from answers makes the lookup return false and leaves the address list
  // untouched. Every host asked is appended to lookups in order, which lets a test check which
  // names reached the resolver.
  void SetUp() override {
    CChannelURL::SetNameLookupForTesting(
        [this](const std::string& host, std::vector<uint32_t>* ips) {
          lookups.push_back(host);
          auto it = answers.find(host);
          if (it == answers.end())
            return false;
          *ips = it->second;
          return true;
        });
    app_.SetStore(&store);
  }
  // The installed lookup captures this fixture, so it has to be cleared before the fixture is
  // destroyed; otherwise a later test could call into freed memory.
  void TearDown() override {
    CChannelURL::SetNameLookupForTesting(nullptr);
    app_.SetStore(nullptr);
  }
  // log is dereferenced later, so a test that reads log lines must call this first; only lines
  // written after it are captured.
  void CaptureLog() { log.emplace(); }

  std::map<std::string, std::vector<uint32_t>> answers;
  std::vector<std::string> lookups;
  MemoryStore store;
  CVodApp app_; // the engine record whose store keeps the DNS answers
  std::optional<test::LogCapture> log;
};

TEST_F(ChannelUrlTest, FieldCutting) {
  // Members have defaults so a failure row gives only its text and false.
  struct Case {
    std::string text;
    bool ok = false;
    int32_t id = 0;
    std::string path = {};
    std::string host = {};
    uint16_t port = 0;
    std::string p2p_host = {};
    uint16_t p2p_port = 0;
    bool schedule = false;
  } cases[] = {
      {"7|/video/a.rm|10.0.0.1|80|10.0.0.2|8000", true, 7, "video/a.rm", "10.0.0.1", 80, "10.0.0.2",
       8000, false},
      {"7|/video/a.rm|10.0.0.1|80|10.0.0.2|8000|c", true, 7, "video/a.rm", "10.0.0.1", 80,
       "10.0.0.2", 8000, true},
      {"7&\\\\dir\\a.flv&10.0.0.1&80&10.0.0.2&8000", true, 7, "dir/a.flv", "10.0.0.1", 80,
       "10.0.0.2", 8000, false},
      {"|p|10.0.0.1|80|10.0.0.2|1", true, 0, "p", "10.0.0.1", 80, "10.0.0.2", 1, false},
      {"x9|p|10.0.0.1|80|10.0.0.2|1", true, 0, "p", "10.0.0.1", 80, "10.0.0.2", 1, false},
      {" -5|p|10.0.0.1|80|10.0.0.2|1", true, -5, "p", "10.0.0.1", 80, "10.0.0.2", 1, false},
      {"99999999999|p|10.0.0.1|80|10.0.0.2|1", true, 2147483647, "p", "10.0.0.1", 80, "10.0.0.2", 1,
       false},
      {"1&p|10.0.0.1&8080|10.0.0.2&1", true, 1, "p", "10.0.0.1", 8080, "10.0.0.2", 1, false},
      {"1|//a//b\\c|10.0.0.1|80|10.0.0.2|1", true, 1, "a//b/c", "10.0.0.1", 80, "10.0.0.2", 1,
       false},
      {"1|p|10.0.0.1|80||1", true, 1, "p", "10.0.0.1", 80, "", 1, false},
      {"1|p|10.0.0.1|65535|10.0.0.2|0", true, 1, "p", "10.0.0.1", 65535, "10.0.0.2", 0, false},
      {"1|p|10.0.0.1|80|10.0.0.2|1|C|ignored|more", true, 1, "p", "10.0.0.1", 80, "10.0.0.2", 1,
       true},
      {"1|p|10.0.0.1|80|10.0.0.2|1|CC", true, 1, "p", "10.0.0.1", 80, "10.0.0.2", 1, false},
      {"1|p|10.0.0.1|80|10.0.0.2|1|", true, 1, "p", "10.0.0.1", 80, "10.0.0.2", 1, false},
      // Failures.
      {"1|p|10.0.0.1", false},
      {"no separator at all", false},
      {"1|p|10.0.0.1|80", false},
      {"1|p|10.0.0.1|80|10.0.0.2", false},
      {"1|p|10.0.0.1|80|10.0.0.2|", false},
      {"1||10.0.0.1|80|10.0.0.2|1", false},
      {"1|/|10.0.0.1|80|10.0.0.2|1", false},
      {"1|\\/\\|10.0.0.1|80|10.0.0.2|1", false},
      {"1|p||80|10.0.0.2|1", false},
      {"1|p|10.0.0.1|65536|10.0.0.2|1", false},
      {"1|p|10.0.0.1|-1|10.0.0.2|1", false},
      {"1|p|10.0.0.1|80|10.0.0.2|70000", false},
  };
  // Each row uses a fresh CChannelURL, so schedule mode cannot carry over from one row to the
  // next.
  for (const auto& c : cases) {
    CChannelURL url;
    ASSERT_EQ(url.Parse(c.text, true, &app_), c.ok) << c.text;
    EXPECT_EQ(url.parsed(), c.ok) << c.text;
    // raw() holds the text as given, including after a failed parse.
    EXPECT_EQ(url.raw(), c.text);
    if (!c.ok)
      continue;
    EXPECT_EQ(url.channel_id(), c.id) << c.text;
    EXPECT_EQ(url.path(), c.path) << c.text;
    EXPECT_EQ(url.origin_host(), c.host) << c.text;
    EXPECT_EQ(url.origin_port(), c.port) << c.text;
    EXPECT_EQ(url.p2p_host(), c.p2p_host) << c.text;
    EXPECT_EQ(url.p2p_port(), c.p2p_port) << c.text;
    EXPECT_EQ(url.schedule_mode(), c.schedule) << c.text;
    // Dotted hosts never reach the resolver; schedule mode resolves nothing.
    if (c.schedule) {
      EXPECT_TRUE(url.origin_ips().empty()) << c.text;
      EXPECT_TRUE(url.p2p_ips().empty()) << c.text;
    } else {
      EXPECT_EQ(url.origin_ips(), std::vector<uint32_t>{Ip(10, 0, 0, 1)}) << c.text;
    }
  }
  // Every row has a dotted or empty host, so the lookup was never called.
  EXPECT_TRUE(lookups.empty());
}

TEST_F(ChannelUrlTest, Urls) {
  struct Case {
    std::string text;
    std::string http;
    std::string rtsp;
    std::string host_port;
  } cases[] = {
      {"7|/video/a.rm|10.0.0.1|80|10.0.0.2|8000", "http://10.0.0.1/video/a.rm",
       "rtsp://10.0.0.1:80/video/a.rm", "10.0.0.1"},
      {"7|a.rm|10.0.0.1|554|10.0.0.2|8000", "http://10.0.0.1:554/a.rm", "rtsp://10.0.0.1/a.rm",
       "10.0.0.1:554"},
      // The port text is written as given; the default test uses its value.
      {"7|a.rm|10.0.0.1|8080|10.0.0.2|8000", "http://10.0.0.1:8080/a.rm",
       "rtsp://10.0.0.1:8080/a.rm", "10.0.0.1:8080"},
      {"7|a.rm|10.0.0.1|080|10.0.0.2|8000", "http://10.0.0.1/a.rm", "rtsp://10.0.0.1:080/a.rm",
       "10.0.0.1"},
  };
  // Row 1 shows the http URL leaving out port 80, while the rtsp URL keeps it. Row 2 shows the
  // reverse for port 554. A path without a leading '/' gets one.
  for (const auto& c : cases) {
    CChannelURL url;
    ASSERT_TRUE(url.Parse(c.text, true, &app_)) << c.text;
    EXPECT_EQ(url.GetUrl("http"), c.http);
    EXPECT_EQ(url.GetUrl("rtsp"), c.rtsp);
    EXPECT_EQ(url.GetHostPort("http"), c.host_port);
  }
  // The scheme comparison is exact.
  CChannelURL url;
  ASSERT_TRUE(url.Parse(cases[0].text, true, &app_));
  // "HTTP" does not match "http", so port 80 is written, and the scheme text is copied as given.
  EXPECT_EQ(url.GetUrl("HTTP"), "HTTP://10.0.0.1:80/video/a.rm");
}

TEST_F(ChannelUrlTest, ScheduleModeKeptWhenTheModeFieldIsAbsent) {
  CChannelURL url;
  // The second parse has no seventh field, so the mode from the first stays on and the origin
  // address list stays empty. The third parse has a field other than "c", which clears the mode.
  ASSERT_TRUE(url.Parse("1|p|10.0.0.1|80|10.0.0.2|1|c", true, &app_));
  ASSERT_TRUE(url.Parse("2|q|10.0.0.3|80|10.0.0.4|1", true, &app_));
  EXPECT_TRUE(url.schedule_mode());
  EXPECT_TRUE(url.origin_ips().empty());
  ASSERT_TRUE(url.Parse("2|q|10.0.0.3|80|10.0.0.4|1|x", true, &app_));
  EXPECT_FALSE(url.schedule_mode());
  EXPECT_EQ(url.origin_ips(), std::vector<uint32_t>{Ip(10, 0, 0, 3)});
}

TEST_F(ChannelUrlTest, NamesResolveAndFeedTheAnswerCache) {
  CaptureLog();
  answers["origin.example"] = {Ip(192, 0, 2, 7), Ip(192, 0, 2, 8)};
  CChannelURL url;
  // Both hosts are names, so both go to the lookup, origin first. tracker.example has no entry in
  // answers, so it does not resolve.
  ASSERT_TRUE(url.Parse("1|p|origin.example|80|tracker.example|9000", true, &app_));
  EXPECT_EQ(lookups, (std::vector<std::string>{"origin.example", "tracker.example"}));
  EXPECT_EQ(url.origin_ips(), (std::vector<uint32_t>{Ip(192, 0, 2, 7), Ip(192, 0, 2, 8)}));
  // An unresolved tracker name stays text.
  EXPECT_TRUE(url.p2p_ips().empty());
  EXPECT_EQ(url.GetP2PHost(), "tracker.example");
  const std::vector<std::string> lines = log->lines();
  // One resolved name logs five lines: a banner, the name, one line per address (IP0, IP1), and a
  // closing rule.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("+-+-+-+-+-+-+-+-+-+-Domain name parsing+-+-+-+-+-+-+-+-+-+- \n"),
            std::string::npos);
  EXPECT_NE(lines[1].find("|    Domain name: origin.example\n"), std::string::npos);
  EXPECT_NE(lines[2].find("|    IP0: 192.0.2.7\n"), std::string::npos);
  EXPECT_NE(lines[3].find("|    IP1: 192.0.2.8\n"), std::string::npos);
  EXPECT_NE(lines[4].find("+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+- \n"),
            std::string::npos);

  // The resolver fails later: the cached answer stands in for it.
  answers.clear();
  CChannelURL again;
  // The lookup now answers nothing, so the two addresses can only come from the answer the first
  // parse stored through app_'s store.
  ASSERT_TRUE(again.Parse("1|p|origin.example|80|198.51.100.1|9000", true, &app_));
  EXPECT_EQ(again.origin_ips(), (std::vector<uint32_t>{Ip(192, 0, 2, 7), Ip(192, 0, 2, 8)}));
  // A dotted tracker host comes back from GetP2PHost as its text.
  EXPECT_EQ(again.GetP2PHost(), "198.51.100.1");

  // Nothing cached and nothing resolved: an empty list, and Parse still works.
  CChannelURL unknown;
  // A name that is neither resolved nor cached leaves the list empty; Parse still succeeds.
  ASSERT_TRUE(unknown.Parse("1|p|nowhere.example|80|198.51.100.1|9000", true, &app_));
  EXPECT_TRUE(unknown.origin_ips().empty());
}

TEST_F(ChannelUrlTest, UrlDecode) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a+b", "a b"},
      {"%4", "?4"},
      {"%zz", "?zz"},
      {"%", "?"},
      {"%4g", "?4g"},
      {"%%41", "?A"},
      {"%7c%7C", "||"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%00x", std::string("\0x", 2)},
      {"plain/text:1", "plain/text:1"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

TEST_F(ChannelUrlTest, UrlEncode) {
  // Letters, digits, "/:-_.!~*'()" are kept, a space becomes '+', and every other byte becomes '%'
  // and two upper-case hex digits.
  EXPECT_EQ(UrlEncode("a b/c:d-_.!~*'()"), "a+b/c:d-_.!~*'()");
  EXPECT_EQ(UrlEncode("|&=?%+"), "%7C%26%3D%3F%25%2B");
  EXPECT_EQ(UrlEncode("\x80\xff\r\n"), "%80%FF%0D%0A");
  std::string every_byte;
  for (int b = 0; b < 256; ++b)
    every_byte += static_cast<char>(b);
  // The round trip over all 256 byte values checks that the encoder and decoder agree on every
  // byte.
  EXPECT_EQ(UrlDecode(UrlEncode(every_byte)), every_byte);
}

TEST_F(ChannelUrlTest, Table) {
  FileId a;
  a.bytes[0] = 1;
  FileId b;
  b.bytes[15] = 2;
  auto table = std::make_unique<CChannelURLTable>(&app_);
  // The text has too few fields, so no entry is created; Find confirms nothing was stored.
  EXPECT_EQ(table->Update(a, "1|p|10.0.0.1"), nullptr);
  EXPECT_EQ(table->Find(a), nullptr);

  CChannelURL* entry = table->Update(a, "1|p|10.0.0.1|80|10.0.0.2|1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(table->Find(a), entry);
  EXPECT_EQ(table->Find(b), nullptr);
  // A later update re-parses the same object, whatever the result.
  EXPECT_EQ(table->Update(a, "2|q|10.0.0.3|81|10.0.0.4|2"), entry);
  EXPECT_EQ(entry->channel_id(), 2);
  EXPECT_EQ(table->Update(a, "3|r"), entry);
  EXPECT_EQ(entry->raw(), "3|r");
  EXPECT_EQ(table->size(), 1u);
  // Entries live and die with their table.
  table = std::make_unique<CChannelURLTable>(&app_);
  EXPECT_EQ(table->Find(a), nullptr);
}

} // namespace
} // namespace vod
