// Every read of the span reader at its limit (the value ends on the last
// byte) and one past it (one byte short), plus the limit and delimiter reads
// the parsers build on.
#include "engine/base/spanreader.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vod {
namespace {

// A read of `width` bytes after a one-byte lead; `value` is what it yields
// from the bytes 0x01 0x02 ... 0x08 (as the low bits of a uint64_t).
struct ReadCase {
  const char* name;
  size_t width;
  uint64_t value;
  std::function<bool(SpanReader*, uint64_t*)> read;
};

template <typename T> std::function<bool(SpanReader*, uint64_t*)> As(bool (SpanReader::*fn)(T*)) {
  return [fn](SpanReader* r, uint64_t* out) {
    T v = static_cast<T>(0xA5A5A5A5A5A5A5A5ull);
    const bool ok = (r->*fn)(&v);
    *out = static_cast<uint64_t>(v);
    return ok;
  };
}

const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"u8", 1, 0x01, As<uint8_t>(&SpanReader::ReadU8)},
      {"be16", 2, 0x0102, As<uint16_t>(&SpanReader::ReadBE16)},
      {"be24", 3, 0x010203, As<uint32_t>(&SpanReader::ReadBE24)},
      {"be32", 4, 0x01020304, As<uint32_t>(&SpanReader::ReadBE32)},
      {"be64", 8, 0x0102030405060708ull, As<uint64_t>(&SpanReader::ReadBE64)},
      {"le16", 2, 0x0201, As<uint16_t>(&SpanReader::ReadLE16)},
      {"le32", 4, 0x04030201, As<uint32_t>(&SpanReader::ReadLE32)},
      {"le64", 8, 0x0807060504030201ull, As<uint64_t>(&SpanReader::ReadLE64)},
      {"bytes", 3, 0x030201,
       [](SpanReader* r, uint64_t* out) {
         uint8_t b[3] = {0xA5, 0xA5, 0xA5};
         const bool ok = r->ReadBytes(b, sizeof b);
         *out = b[0] | (uint64_t{b[1]} << 8) | (uint64_t{b[2]} << 16);
         return ok;
       }},
      {"span", 2, 0x0201,
       [](SpanReader* r, uint64_t* out) {
         std::span<const uint8_t> s;
         const bool ok = r->ReadSpan(2, &s);
         *out = ok ? (s[0] | (uint64_t{s[1]} << 8)) : 0;
         return ok;
       }},
      {"skip", 5, 0,
       [](SpanReader* r, uint64_t* out) {
         *out = 0;
         return r->Skip(5);
       }},
  };
  return cases;
}

TEST(SpanReaderTest, EveryReadAtTheLimitAndOnePastIt) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    // A lead byte first, so that the checks count from a position, not 0.
    std::vector<uint8_t> bytes = {0xEE};
    for (size_t i = 0; i < c.width; ++i)
      bytes.push_back(static_cast<uint8_t>(i + 1));

    SpanReader at_limit(bytes);
    ASSERT_TRUE(at_limit.Skip(1));
    uint64_t value = 0;
    EXPECT_TRUE(c.read(&at_limit, &value));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(at_limit.position(), bytes.size());
    EXPECT_EQ(at_limit.remaining(), 0u);
    EXPECT_FALSE(at_limit.failed());

    // One byte short: nothing moves and the flag is set.
    SpanReader past(std::span<const uint8_t>(bytes).first(bytes.size() - 1));
    ASSERT_TRUE(past.Skip(1));
    uint64_t untouched = 0;
    EXPECT_FALSE(c.read(&past, &untouched));
    EXPECT_EQ(past.position(), 1u);
    EXPECT_EQ(past.remaining(), c.width - 1);
    EXPECT_TRUE(past.failed());
  }
}

TEST(SpanReaderTest, AFailedReadLeavesTheOutputAlone) {
  const uint8_t bytes[] = {1, 2, 3};
  SpanReader r(bytes);
  uint32_t v = 77;
  EXPECT_FALSE(r.ReadBE32(&v));
  EXPECT_EQ(v, 77u);
  // A later read that fits still works; the flag stays set.
  uint16_t w = 0;
  EXPECT_TRUE(r.ReadBE16(&w));
  EXPECT_EQ(w, 0x0102);
  EXPECT_TRUE(r.failed());
}

TEST(SpanReaderTest, LimitKeepsReadsInsideARecordShorterOrLongerThanTheBytes) {
  const uint8_t bytes[] = {9, 1, 2, 3, 4, 5};
  struct Case {
    size_t limit;
    size_t remaining;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{5, 5}, Case{6, 5}, Case{SIZE_MAX, 5}}) {
    SpanReader r(bytes);
    ASSERT_TRUE(r.Skip(1));
    r.LimitTo(c.limit);
    EXPECT_EQ(r.remaining(), c.remaining) << c.limit;
    EXPECT_TRUE(r.Skip(c.remaining)) << c.limit;
    EXPECT_FALSE(r.Skip(1)) << c.limit;
  }
}

TEST(SpanReaderTest, ReadUntilTakesTheTextAndTheDelimiter) {
  const uint8_t bytes[] = {'a', 'b', 0, 0, 'c'};
  SpanReader r(bytes);
  std::span<const uint8_t> text;
  ASSERT_TRUE(r.ReadUntil(0, &text));
  EXPECT_EQ(std::string(text.begin(), text.end()), "ab");
  ASSERT_TRUE(r.ReadUntil(0, &text));
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(r.position(), 4u);
  // No delimiter before the end: nothing moves.
  EXPECT_FALSE(r.ReadUntil(0, &text));
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(SpanReaderTest, AnEmptySpanReadsNothingButZeroBytes) {
  SpanReader r{std::span<const uint8_t>()};
  uint8_t b = 0;
  EXPECT_TRUE(r.Skip(0));
  EXPECT_TRUE(r.ReadBytes(&b, 0));
  EXPECT_FALSE(r.failed());
  EXPECT_FALSE(r.ReadU8(&b));
  EXPECT_FALSE(r.PeekU8(&b));
  EXPECT_TRUE(r.failed());
}

} // namespace
} // namespace vod
