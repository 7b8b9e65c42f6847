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

} // namespace
} // namespace vod
