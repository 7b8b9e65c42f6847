// How the HTTP session reads a player's path: query values at parameter
// boundaries, the forwarded query, the media extension and the Range header,
// what "start" and Range ask of the file, and the redirect Locations followed.
#include <gtest/gtest.h>

#include "engine/core/http/httpplayerask.h"
#include "engine/core/http/httpquery.h"
#include "engine/core/http/httpsession.h"
#include "engine/core/http/redirectlocation.h"

namespace vod {
namespace {

// Value finds a name only right after the '?' or an '&', so the "start" inside "restart.flv" is
// not taken. A value ends before a space as well as before the next '&', so "1234 " yields "1234".
TEST(HttpQueryTest, ValueIsTakenOnlyAtAParameterBoundary) {
  const std::string path = "/p?url=1|/a/restart.flv|h|80|t|9&start=1234 &x=1";
  EXPECT_EQ(HttpQuery::Value(path, "url"), "1|/a/restart.flv|h|80|t|9");
  EXPECT_EQ(HttpQuery::Value(path, "start"), "1234"); // not "art.flv..." inside the url
  EXPECT_EQ(HttpQuery::Value(path, "x"), "1");
  EXPECT_EQ(HttpQuery::Value(path, "end"), "");
  EXPECT_EQ(HttpQuery::Value("/p/start=5", "start"), ""); // no query at all
}

// The forwarded query keeps every other parameter in its order and adds a '?' only if one is left.
// So "/p?url=x&start=5" forwards nothing, and "/p?a=1&url=x&start=5&b=2" forwards "?a=1&b=2".
TEST(HttpQueryTest, ForwardedQueryDropsStartEndAndUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p?url=x&start=5", ""},
      {"/p?a=1&url=x&start=5&b=2", "?a=1&b=2"},
      {"/p?start=5&end=9&url=x&k=v", "?k=v"},
      {"/p?a=1", "?a=1"},
      {"/p", ""},
  };
  for (const auto& [path, query] : cases)
    EXPECT_EQ(HttpQuery::ForwardedQuery(path), query) << path;
}

// The extension is taken before any query and lowercased, so a dot inside "x=1.2" does not count.
TEST(HttpQueryTest, Extension) {
  EXPECT_EQ(HttpQuery::Extension("/a/B.FLV"), "flv");
  EXPECT_EQ(HttpQuery::Extension("/a/b.mp4?x=1.2"), "mp4");
  EXPECT_EQ(HttpQuery::Extension("/a/b"), "");
}

// An open end reads as end 0. A suffix "-500" puts 500 in end with start 0. Text that is not a
// number, or a number past 64 bits, gives 0 and 0.
TEST(HttpQueryTest, RangeHeader) {
  struct Case {
    const char* value;
    uint64_t start, end;
  };
  const Case cases[] = {
      {"bytes=100-", 100, 0},
      {"bytes=100-999", 100, 999},
      {"bytes=-500", 0, 500},
      {"bytes=abc-", 0, 0},
      {"bytes=", 0, 0},
      {"bytes=18446744073709551615-", 18446744073709551615ull, 0},
      {"bytes=18446744073709551616-", 0, 0}, // one past 64 bits: not a number
  };
  for (const Case& c : cases) {
    const ByteRange r = HttpQuery::ParseRange(c.value);
    EXPECT_EQ(r.start, c.start) << c.value;
    EXPECT_EQ(r.end, c.end) << c.value;
  }
}

// Read applies "start" only when the extension has a seek kind and the value is a usable number. A
// start of zero, negative or out of range, or an unknown extension like "bin", gives no seek.
TEST(HttpPlayerAskTest, StartAndRangeByFileKind) {
  struct Case {
    const char* path;
    const char* ext;
    const char* range;
    HttpSeek seek;
    HttpRangeKind kind;
    uint64_t start, end, answer_start, answer_end;
  };
  using S = HttpSeek;
  using K = HttpRangeKind;
  // Example: "start=1000" on flv with "bytes=7-9" gives seek kFlv with start 1000, and the Range
  // becomes answer bytes 7 to 9, not file bytes. On mp4, "start=12.5" gives kMp4 but leaves start
  // at 0.
  const Case cases[] = {
      {"/p?url=x", "flv", "", S::kNone, K::kNone, 0, 0, 0, 0},
      {"/p?url=x", "flv", "bytes=100-199", S::kNone, K::kFileBytes, 100, 199, 0, 0},
      {"/p?url=x&start=0", "flv", "bytes=5-", S::kNone, K::kNone, 0, 0, 0, 0},
      {"/p?url=x&start=1000", "flv", "", S::kFlv, K::kNone, 1000, 0, 0, 0},
      {"/p?url=x&start=1000", "flv", "bytes=7-9", S::kFlv, K::kAnswerBytes, 1000, 0, 7, 9},
      {"/p?url=x&start=12.5", "mp4", "", S::kMp4, K::kNone, 0, 0, 0, 0},
      {"/p?url=x&start=0.0", "mp4", "bytes=1-", S::kNone, K::kNone, 0, 0, 0, 0},
      {"/p?url=x&start=1000", "bin", "bytes=7-9", S::kNone, K::kNone, 1000, 0, 0, 0},
      {"/p?url=x&start=-5", "flv", "", S::kNone, K::kNone, 0, 0, 0, 0},
      {"/p?url=x&start=1e300", "flv", "", S::kNone, K::kNone, 0, 0, 0, 0},
      {"/p?url=x&start=99999999999999999999", "flv", "", S::kNone, K::kNone, 0, 0, 0, 0},
      {"/p?url=x&start=18446744073709551615", "flv", "", S::kFlv, K::kNone, UINT64_MAX, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure below with the path, extension and Range of the case.
    SCOPED_TRACE(std::string(c.path) + " " + c.ext + " " + c.range);
    const HttpPlayerAsk ask = HttpPlayerAsk::Read(c.path, c.ext, c.range);
    EXPECT_EQ(ask.seek, c.seek);
    EXPECT_EQ(ask.range_kind, c.kind);
    EXPECT_EQ(ask.start, c.start);
    EXPECT_EQ(ask.end, c.end);
    EXPECT_EQ(ask.answer_range.start, c.answer_start);
    EXPECT_EQ(ask.answer_range.end, c.answer_end);
  }
}

TEST(RedirectLocationTest, OnlyPlainHttpLocationsWithAUsableHostAreFollowed) {
  struct Case {
    const char* location;
    bool followed;
    const char* host;
    uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"http://10.0.0.1:8080/a/b.flv?x=1", true, "10.0.0.1", 8080, "/a/b.flv?x=1"},
      {"http://cdn.example_1-a.org", true, "cdn.example_1-a.org", 80, "/"},
      {"http://h:65535/", true, "h", 65535, "/"},
      {"https://h/x", false, "", 0, ""},
      {"/relative", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://h:0/", false, "", 0, ""},
      {"http://h:65536/", false, "", 0, ""},
      {"http://h:/", false, "", 0, ""},
      {"http://h: 80/", false, "", 0, ""},
      {"http://h:8o/", false, "", 0, ""},
      {"http://user:pw@h/", false, "", 0, ""},
      {"http://user@h/", false, "", 0, ""},
      {"http://a b/", false, "", 0, ""},
      {"http://[::1]:80/", false, "", 0, ""},
      {"http://h\\x/", false, "", 0, ""},
      {"http://h%2F/", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::optional<RedirectLocation> target = RedirectLocation::Parse(c.location);
    // ASSERT_EQ returns from the whole test on a mismatch, so no later case is checked after a
    // wrong accept or reject.
    ASSERT_EQ(target.has_value(), c.followed);
    if (!target)
      continue;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
  }
}

// ToHex gives the 16-byte id as 32 lowercase hex digits.
TEST(HttpSessionTest, FileIdIsMd5OfTheUrlWithItsSuffix) {
  // md5("http://h/a.flv[id-v1]") computed independently (python hashlib).
  EXPECT_EQ(CHttpSession::ComputeFileId("http://h/a.flv").ToHex(),
            "852c3e90a4c37c79aa4d3006bcdba4e3");
}

// The send allowance in 64 bits: a lecture at 5 Mbit/s (625000 B/s, 750000
// with the 1.2 margin) is still allowed its bytes after hours of play.
TEST(HttpSessionTest, PacedBytesHoldForLongLectures) {
  struct Case {
    uint64_t base;
    int seconds;
    int64_t elapsed;
    uint64_t per_second;
    uint64_t allowed;
  };
  // The allowance is base + (seconds + elapsed) * per_second, and a negative elapsed counts as 0.
  // Example: 2097152 + 5810 * 750000 = 4359597152, which is past 2^32 = 4294967296. The last case
  // gives 15 * 100 = 1500.
  const Case cases[] = {
      {2097152, 50, 0, 750000, 2097152 + 50 * 750000ull},
      {2097152, 50, 5760, 750000, 2097152 + 5810 * 750000ull}, // 1.6 h: past 2^32 bytes
      {0, 15, 7200, 750000, 7215 * 750000ull},                 // two hours
      {0, 15, -3, 100, 1500},                                  // a tick that went back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CHttpSession::PacedBytes(c.base, c.seconds, c.elapsed, c.per_second), c.allowed)
        << c.elapsed;
  }
}

} // namespace
} // namespace vod
