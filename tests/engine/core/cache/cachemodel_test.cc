// The chunk model: record layouts, bitmaps, per-file chunk states and the
// catalogue's LRU order and byte total.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/cache/cachecatalogue.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cacherecords.h"
#include "engine/wire/chunkbitmap.h"

namespace vod {
namespace {

FileId Id(uint8_t seed) {
  FileId id;
  for (size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

std::vector<uint8_t> BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The key is the 16-byte file id followed by the index in little-endian order, so 0x01020304 lands
// as 04 03 02 01 in bytes 16 to 19; a span one byte short decodes to nothing.
TEST(CacheRecordsTest, ChunkKeyIsFileIdThenLittleEndianIndex) {
  const ChunkKey key{Id(1), 0x01020304};
  const auto bytes = EncodeChunkKey(key);
  EXPECT_TRUE(std::equal(key.file.bytes.begin(), key.file.bytes.end(), bytes.begin()));
  EXPECT_EQ(bytes[16], 0x04);
  EXPECT_EQ(bytes[19], 0x01);
  EXPECT_EQ(DecodeChunkKey(bytes), key);
  EXPECT_FALSE(DecodeChunkKey(std::span(bytes).first(19)));
}

TEST(CacheRecordsTest, ChunkRecordsRoundTripAndIgnoreATrailingPart) {
  // Each record holds a state, a deadline and a size, and three records encode to 36 bytes, so
  // each record takes 12 bytes.
  const std::vector<ChunkRecord> records = {{6, 0, 102400}, {5, 1234, 0}, {7, 0, 0}};
  std::string bytes = EncodeChunkRecords(records);
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 6);    // state, little-endian
  // The size sits at bytes 8 to 11 as 00 90 01 00, so byte 9 is 0x90. State and deadline fill
  // bytes 0 to 7.
  EXPECT_EQ(static_cast<uint8_t>(bytes[9]), 0x90); // 102400 = 0x019000
  // Two trailing bytes, fewer than a whole record, are dropped by the decoder instead of failing
  // it.
  bytes += "xy";
  auto decoded = DecodeChunkRecords(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0].size, 102400u);
  EXPECT_EQ((*decoded)[1].deadline, 1234u);
}

TEST(CacheRecordsTest, ChunkRecordCountLimit) {
  struct Case {
    size_t count;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {kMaxChunkCount, true}, {kMaxChunkCount + 1, false}};
  for (const Case& c : cases) {
    // Only the byte length differs between the cases.
    const std::string bytes(c.count * kChunkRecordBytes, '\0');
    EXPECT_EQ(DecodeChunkRecords(bytes).has_value(), c.accepted) << c.count;
  }
}

// The meta count must be exactly four big-endian bytes with a value in 1..kMaxChunkCount. Zero,
// 0xFFFFFFFF and a three-byte value all give nullopt.
TEST(CacheRecordsTest, MetaChunkCount) {
  struct Case {
    std::vector<uint8_t> meta;
    std::optional<uint32_t> count;
  } cases[] = {
      {BE32(4), 4},
      {BE32(kMaxChunkCount), kMaxChunkCount},
      {BE32(kMaxChunkCount + 1), std::nullopt},
      {BE32(0), std::nullopt},
      {BE32(0xFFFFFFFF), std::nullopt},
      {{0, 0, 4}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadMetaChunkCount(c.meta), c.count);
}

TEST(CacheRecordsTest, FileInfoAndLruList) {
  auto info = EncodeFileInfo("course/a.flv", 0x01020304);
  ASSERT_TRUE(info);
  // The file info starts with a two-byte big-endian path length: "course/a.flv" has 12 characters,
  // hence 00 0c.
  EXPECT_EQ(info->substr(0, 2), std::string("\0\x0c", 2));
  auto decoded = DecodeFileInfo(*info);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->path, "course/a.flv");
  EXPECT_EQ(decoded->channel_id, 0x01020304u);
  EXPECT_FALSE(DecodeFileInfo(info->substr(0, info->size() - 1)));
  // The length 0xFFFF claims far more bytes than the two present.
  EXPECT_FALSE(DecodeFileInfo(std::string("\xff\xff", 2)));
  // Paths of up to 0xFFFF bytes fit the length field, and 0x10000 overflows it, so encoding
  // refuses.
  EXPECT_TRUE(EncodeFileInfo(std::string(0xFFFF, 'p'), 1));
  EXPECT_FALSE(EncodeFileInfo(std::string(0x10000, 'p'), 1));

  const std::vector<FileId> ids = {Id(1), Id(2)};
  std::string list = EncodeLruList(ids);
  // The LRU list is the ids back to back at 16 bytes each; decoding ignores the three trailing
  // bytes that make no whole id.
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(DecodeLruList(list + "abc"), ids);
}

TEST(ChunkBitmapTest, NineChunksAreTwoBytesMostSignificantBitFirst) {
  // Nine chunks need two bytes. Chunk i is bit 7 - i%8 of byte i/8, so chunks 0 and 8 each give
  // 0x80.
  ChunkBitmap map(9);
  EXPECT_EQ(map.bytes().size(), 2u);
  map.Set(0, true);
  map.Set(8, true);
  EXPECT_EQ(map.bytes()[0], 0x80);
  EXPECT_EQ(map.bytes()[1], 0x80);
  map.Set(9, true); // past the count: nothing
  EXPECT_EQ(map.bytes()[1], 0x80);
  EXPECT_FALSE(map.Get(9));
  EXPECT_TRUE(map.Get(8));
  map.Set(8, false);
  EXPECT_FALSE(map.Get(8));
}

TEST(ChunkBitmapTest, ResizeKeepsLeadingBitsAndClearsSpareOnes) {
  ChunkBitmap map(16);
  for (uint32_t i = 0; i < 16; ++i)
    map.Set(i, true);
  // Shrinking to 10 keeps bits 0 to 9 and zeroes the six spare bits of byte 1, leaving 0xC0.
  // Growing to 20 afterwards leaves chunks 10 to 19 clear.
  map.Resize(10);
  ASSERT_EQ(map.bytes().size(), 2u);
  EXPECT_EQ(map.bytes()[1], 0xC0);
  map.Resize(20);
  EXPECT_TRUE(map.Get(9));
  EXPECT_FALSE(map.Get(10));
  const uint8_t wire[] = {0xFF, 0xFF};
  // FromBytes masks the bits past the count: byte 1's 0xFF becomes 0x80 for nine chunks. Too few
  // bytes are refused, and zero chunks with no bytes is accepted.
  auto received = ChunkBitmap::FromBytes(9, wire);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes()[1], 0x80);
  EXPECT_FALSE(ChunkBitmap::FromBytes(9, std::span(wire).first(1)));
  EXPECT_TRUE(ChunkBitmap::FromBytes(0, {}));
}

TEST(CacheFileTest, StatesCountsAndBitmapMoveTogether) {
  uint64_t total = 0;
  CacheFile file(Id(1), 4);
  // The file adds and subtracts its held bytes on this shared counter as chunks change state.
  file.AttachTotal(&total);
  EXPECT_EQ(file.State(3), kChunkAbsent);
  // An index equal to the chunk count reports past-end rather than absent.
  EXPECT_EQ(file.State(4), kChunkPastEnd);
  file.MarkHeld(1, 100);
  file.MarkHeld(3, 45200);
  EXPECT_EQ(file.held_count(), 2u);
  EXPECT_EQ(total, 45300u);
  file.MarkHeld(1, 50); // replacing adjusts by the difference
  EXPECT_EQ(total, 45250u);
  EXPECT_EQ(file.held_count(), 2u);
  // Chunks 1 and 3 held out of four set bits 6 and 4 of byte 0, which gives 0x50.
  EXPECT_EQ(file.bitmap().bytes()[0], 0x50);
  file.MarkAbsent(3);
  EXPECT_EQ(file.Size(3), 0u);
  EXPECT_EQ(total, 50u);
  file.MarkHeld(7, 10); // past the count: nothing
  EXPECT_EQ(file.held_count(), 1u);
  file.Resize(1); // drops held chunk 1
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(file.held_count(), 0u);
  file.Resize(3);
  EXPECT_EQ(file.State(2), kChunkAbsent);
  file.MarkHeld(2, 9);
  // ResetChunks clears every state and bitmap bit and takes the 9 bytes of chunk 2 back off the
  // total.
  file.ResetChunks();
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(file.bitmap().bytes()[0], 0);
  file.MarkHeld(0, 5);
  // Detaching subtracts the file's held bytes (the 5 just added) from the old counter, so it
  // returns to 0.
  file.AttachTotal(nullptr);
  EXPECT_EQ(total, 0u);
}

TEST(CacheFileTest, RequestedChunksWaitTheirDeadline) {
  CacheFile file(Id(1), 3);
  // A requested chunk is not fetched again until ClearRequested. Indexes past the count never need
  // fetching.
  EXPECT_TRUE(file.NeedsFetching(1));
  file.MarkRequested(1);
  EXPECT_EQ(file.State(1), kChunkRequested);
  EXPECT_FALSE(file.NeedsFetching(1));
  file.ClearRequested(1);
  EXPECT_TRUE(file.NeedsFetching(1));
  file.MarkHeld(2, 1);
  file.MarkRequested(2); // a held chunk stays held
  file.ClearRequested(2);
  EXPECT_EQ(file.State(2), kChunkHeld);
  EXPECT_FALSE(file.NeedsFetching(2));
  EXPECT_FALSE(file.NeedsFetching(3));
}

TEST(CacheFileTest, RecordsRebuildHeldChunksOnly) {
  const std::vector<ChunkRecord> stored = {{6, 99, 10}, {5, 1234, 77}, {7, 0, 0}, {42, 0, 5}};
  // Of the four stored records only the state-6 one comes back held, with its 10 bytes. States 5,
  // 7 and the unknown 42 rebuild as absent.
  CacheFile file(Id(1), stored);
  EXPECT_EQ(file.chunk_count(), 4u);
  EXPECT_EQ(file.held_count(), 1u);
  EXPECT_EQ(file.held_bytes(), 10u);
  EXPECT_EQ(file.State(1), kChunkAbsent);
  EXPECT_EQ(file.State(3), kChunkAbsent);
  // The encoding shows chunk 2 as held with 33 bytes without changing the file, and it writes held
  // chunk 0's deadline as 0, not the stored 99.
  auto again = DecodeChunkRecords(file.EncodeRecordsWithHeld(2, 33));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].state, 6u);
  EXPECT_EQ((*again)[0].deadline, 0u);
  EXPECT_EQ((*again)[2].state, 6u);
  EXPECT_EQ((*again)[2].size, 33u);
  EXPECT_EQ(file.State(2), kChunkAbsent); // the file itself is unchanged
}

TEST(CacheCatalogueTest, LruOrderAndTotal) {
  CacheCatalogue catalogue;
  // The files hold chunk 0 with 10, 20 and 30 bytes, 60 in all; Touch reports whether it moved the
  // id to the most recent end.
  for (uint8_t i = 1; i <= 3; ++i) {
    auto file = std::make_unique<CacheFile>(Id(i), 2);
    file->MarkHeld(0, i * 10u);
    catalogue.Insert(std::move(file));
  }
  EXPECT_EQ(catalogue.total_bytes(), 60u);
  EXPECT_TRUE(catalogue.Touch(Id(1)));
  EXPECT_FALSE(catalogue.Touch(Id(1))); // already last
  EXPECT_EQ(catalogue.lru(), (std::vector<FileId>{Id(2), Id(3), Id(1)}));
  catalogue.Find(Id(3))->MarkHeld(1, 5);
  EXPECT_EQ(catalogue.total_bytes(), 65u);
  // Removing file 3 takes its 35 bytes (30 + 5) off the total and detaches the file from the
  // catalogue's counter.
  auto removed = catalogue.Remove(Id(3));
  ASSERT_TRUE(removed);
  EXPECT_EQ(catalogue.total_bytes(), 20u + 10u);
  removed->MarkHeld(1, 1000); // no longer counted
  EXPECT_EQ(catalogue.total_bytes(), 30u);
  // Ids 2 and 1 plus the extra id 9 give three 16-byte ids, 48 bytes.
  EXPECT_EQ(catalogue.EncodeLruWith(Id(9)).size(), 48u);
  // With least_recent set, the file goes to the front of the LRU order instead of the back.
  catalogue.Insert(std::make_unique<CacheFile>(Id(7), 1), /*least_recent=*/true);
  EXPECT_EQ(catalogue.lru().front(), Id(7));
  // A second entry for a known id changes nothing.
  auto twin = std::make_unique<CacheFile>(Id(1), 2);
  twin->MarkHeld(1, 500);
  // Inserting a known id returns the existing entry and drops the twin, so its 500 bytes are never
  // counted.
  EXPECT_EQ(catalogue.Insert(std::move(twin)), catalogue.Find(Id(1)));
  EXPECT_EQ(catalogue.total_bytes(), 30u);
  EXPECT_EQ(catalogue.lru().size(), 3u);
}

} // namespace
} // namespace vod
