// The origin client's request and meta rules that need no origin: the Range of
// each data chunk, the MIME type by extension, the meta chunk's bytes. The
// fetches themselves run against nginx in httpsession_e2e_test.
#include "engine/core/http/httpclient.h"

#include <gtest/gtest.h>

#include "engine/base/byteorder.h"

namespace vod {
namespace {

TEST(HttpClientTest, RangeOfEachChunk) {
  struct Case {
    ChunkIndex index;
    uint64_t known_size;
    const char* range;
  };
  const Case cases[] = {
      {1, 102400, "bytes=0-102399"},      // exactly one chunk: closed
      {2, 102401, "bytes=102400-"},       // last chunk of a shorter file: open
      {2, 0, "bytes=102400-204799"},      // size unknown: always closed
      {3, 250000, "bytes=204800-"},       // 45200 bytes left
      {2, 204799, "bytes=102400-204799"}, // ends exactly at the chunk's last byte
      {2, 204798, "bytes=102400-"},       // one byte short of it
      {42000, 5000000000ull, "bytes=4300697600-4300799999"}, // past 4 GiB, 64-bit offsets
  };
  for (const Case& c : cases)
    EXPECT_EQ(CHttpClient::RangeFor(c.index, c.known_size), c.range)
        << c.index << " " << c.known_size;
}

TEST(HttpClientTest, MimeTypeByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.rmvb", "application/vnd.rn-realmedia-vbr"},
      {"/a/B.RM", "application/vnd.rn-realmedia"},
      {"/x.swf", "application/x-shockwave-flash"},
      {"/x.mp3", "audio/x-mpeg"},
      {"/x.rmvb?sip=1&sport=2", "application/octet-stream"}, // a query spoils the match
      {"/noext", "application/octet-stream"},
      {"/x.mp4", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(CHttpClient::MimeTypeFor(path), type) << path;
}

TEST(HttpClientTest, MetaChunkLayout) {
  struct Case {
    uint64_t size;
    uint32_t count;
  };
  for (const Case c : {Case{250000, 4}, Case{102400, 2}, Case{102401, 3}, Case{0, 1}}) {
    const std::vector<uint8_t> meta = CHttpClient::BuildMetaChunk(c.size, "video/mp4", -2);
    ASSERT_EQ(meta.size(), 16u + 9 + 8);
    EXPECT_EQ(LoadBE32(meta.data()), c.count) << c.size;
    EXPECT_EQ(LoadBE64(meta.data() + 4), c.size);
    EXPECT_EQ(LoadBE32(meta.data() + 12), 9u);
    EXPECT_EQ(std::string(meta.begin() + 16, meta.begin() + 25), "video/mp4");
    // A time before 1970 is kept sign-extended.
    EXPECT_EQ(LoadBE64(meta.data() + 25), 0xFFFFFFFFFFFFFFFEull);
  }
}

// Only an answer of exactly the chunk's bytes is stored as the chunk.
TEST(HttpClientTest, ExpectedLengthOfAChunkAnswer) {
  struct Case {
    const char* name;
    ChunkIndex index;
    uint64_t known_size;
    std::string content_range;
    int64_t content_length;
    uint64_t expected;
  };
  const Case cases[] = {
      {"size known: a full chunk", 2, 350000, "", -1, 102400},
      {"size known: the short last chunk", 4, 350000, "", -1, 42800},
      {"size known: past the end", 5, 350000, "", -1, 0},
      {"size unknown, range tells", 2, 0, "bytes 102400-204799/350000", -1, 102400},
      {"size unknown, short last chunk", 4, 0, "bytes 307200-349999/350000", -1, 42800},
      {"range for other bytes", 2, 0, "bytes 0-102399/350000", -1, 0},
      {"range longer than a chunk", 1, 0, "bytes 0-102400/350000", -1, 0},
      {"range not understood", 1, 0, "items 0-10/20", -1, 0},
      {"whole-file answer for chunk 1", 1, 0, "", 5000, 5000},
      {"no length at all (ends at the close)", 1, 0, "", -1, 0},
      {"length alone for a later chunk", 2, 0, "", 5000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        CHttpClient::ExpectedChunkLength(c.index, c.known_size, c.content_range, c.content_length),
        c.expected)
        << c.name;
  }
}

// Only the bytes of an answer whose headers promise exactly the chunk may
// reach a player before the chunk is whole (and checked).
TEST(HttpClientTest, WhatAChunkAnswerPromises) {
  struct Case {
    const char* name;
    ChunkIndex index;
    uint64_t known_size;
    int status;
    std::string content_range;
    int64_t content_length;
    uint64_t promised;
  };
  const Case cases[] = {
      {"206 for the chunk", 2, 0, 206, "bytes 102400-204799/350000", 102400, 102400},
      {"206 for the short last chunk", 4, 0, 206, "bytes 307200-349999/350000", 42800, 42800},
      {"206 without a length (ends at the close)", 2, 0, 206, "bytes 102400-204799/350000", -1,
       102400},
      {"206 whose length disagrees with its range", 2, 0, 206, "bytes 102400-204799/350000", 102000,
       0},
      {"206 for other bytes", 2, 0, 206, "bytes 0-102399/350000", 102400, 0},
      {"206 without a range", 2, 0, 206, "", 102400, 0},
      {"206 for a chunk the known size makes shorter", 4, 340000, 206, "bytes 307200-349999/350000",
       42800, 0},
      {"206 that the known size agrees with", 4, 350000, 206, "bytes 307200-349999/350000", 42800,
       42800},
      {"200 with the whole of a one-chunk file", 1, 0, 200, "", 5000, 5000},
      {"200 with a file longer than a chunk", 1, 0, 200, "", 102401, 0},
      {"200 for a later chunk (Range ignored)", 2, 0, 200, "", 5000, 0},
      {"200 without a length", 1, 0, 200, "", -1, 0},
      {"an error page", 1, 0, 404, "", 150, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CHttpClient::PromisedChunkLength(c.index, c.known_size, c.status, c.content_range,
                                               c.content_length),
              c.promised)
        << c.name;
  }
}

} // namespace
} // namespace vod
