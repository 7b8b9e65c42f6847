// The CRC list of a played file: which side file is taken for which meta,
// when another session's list is adopted, and which chunks it refuses.
#include "engine/core/http/httpcrclist.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <vector>

#include "engine/base/byteorder.h"

namespace vod {
namespace {

std::vector<uint8_t> ChunkBytes(ChunkIndex index) {
  return std::vector<uint8_t>(100 + index, static_cast<uint8_t>(0x40 + index));
}

uint32_t Crc(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// The side file of `count` values: entry i the CRC of ChunkBytes(i) (plus
// `seed`, to tell lists apart), little-endian.
std::vector<uint8_t> SideFile(size_t count, uint32_t seed = 0) {
  std::vector<uint8_t> bytes(count * 4);
  for (size_t i = 0; i < count; ++i)
    StoreLE32(bytes.data() + 4 * i, Crc(ChunkBytes(static_cast<ChunkIndex>(i))) + seed);
  return bytes;
}

constexpr uint64_t kFileSize = 4 * kHttpChunkSize; // chunks 1-4 and the meta: 5

TEST(HttpCrcListTest, TakesOnlyAListWithOneValuePerChunk) {
  constexpr size_t kNone = SIZE_MAX;
  struct Case {
    const char* what;
    size_t side_bytes;   // kNone: no side file came
    uint64_t known_size; // what another session published
    size_t known_values; //   (0: nothing)
    size_t want_size;    // the list in use after Apply
    std::optional<size_t> refused;
    bool want_known; // the list in use is the published one
  } cases[] = {
      {"one value per chunk, the meta's included", 5 * 4, 0, 0, 5, {}, false},
      {"a trailing partial value is not one", 5 * 4 + 3, 0, 0, 5, {}, false},
      {"one value too many: another version", 6 * 4, 0, 0, 0, 6, false},
      {"no value for the meta: another version", 4 * 4, 0, 0, 0, 4, false},
      {"an empty side file", 0, 0, 0, 0, 0, false},
      {"a fitting list wins over the published one", 5 * 4, kFileSize, 5, 5, {}, false},
      {"none came: the published one, same size", kNone, kFileSize, 5, 5, {}, true},
      {"one that did not fit: the published one", 6 * 4, kFileSize, 5, 5, 6, true},
      {"published for another file size", kNone, kFileSize + 1, 5, 0, {}, false},
      {"published with another length", kNone, kFileSize, 6, 0, {}, false},
  };
  for (const Case& c : cases) {
    HttpCrcList list;
    if (c.side_bytes != kNone) {
      const std::vector<uint8_t> side = SideFile(6);
      EXPECT_EQ(list.Receive(std::span(side).first(c.side_bytes)), c.side_bytes / 4) << c.what;
    }
    ChunkCheck known;
    if (c.known_values != 0) {
      known.file_size = c.known_size;
      const std::vector<uint8_t> side = SideFile(c.known_values, /*seed=*/1);
      for (size_t i = 0; i < c.known_values; ++i)
        known.crcs.push_back(LoadLE32(side.data() + 4 * i));
    }
    EXPECT_TRUE(list.empty()) << c.what << ": nothing in use before the meta";
    EXPECT_EQ(list.Apply(kFileSize, 5, known), c.refused) << c.what;
    EXPECT_EQ(list.size(), c.want_size) << c.what;
    // A partner's chunk is checked against the same list.
    const ChunkCheck check = list.CheckFor(kFileSize, 5, known);
    EXPECT_EQ(check.file_size, kFileSize) << c.what;
    EXPECT_EQ(check.crcs.size(), c.want_size) << c.what;
    if (c.want_size != 0) {
      EXPECT_EQ(check.crcs == known.crcs, c.want_known) << c.what;
      EXPECT_EQ(list.Matches(2, ChunkBytes(2)), !c.want_known) << c.what;
    }
  }
}

TEST(HttpCrcListTest, ChecksTheChunksItCovers) {
  HttpCrcList list;
  const std::vector<uint8_t> side = SideFile(5);
  list.Receive(side);
  // Until the meta says how many chunks there are, nothing is checked.
  EXPECT_TRUE(list.Matches(2, {}));
  ASSERT_FALSE(list.Apply(kFileSize, 5, ChunkCheck{}));

  std::vector<uint8_t> flipped = ChunkBytes(3);
  flipped[50] ^= 0x01;
  std::vector<uint8_t> short_two = ChunkBytes(2);
  short_two.pop_back();
  struct Case {
    const char* what;
    ChunkIndex index;
    std::vector<uint8_t> bytes;
    bool covered;
    bool matches;
  } cases[] = {
      {"the first data chunk", 1, ChunkBytes(1), true, true},
      {"the last data chunk", 4, ChunkBytes(4), true, true},
      {"one bit changed", 3, flipped, true, false},
      {"another chunk's bytes", 2, ChunkBytes(1), true, false},
      {"a chunk cut short", 2, short_two, true, false},
      {"the meta's entry is never checked", kMetaChunk, {1, 2, 3}, false, true},
      {"past the list", 5, {1, 2, 3}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Covers(c.index), c.covered) << c.what;
    EXPECT_EQ(list.Matches(c.index, c.bytes), c.matches) << c.what;
  }
}

} // namespace
} // namespace vod
