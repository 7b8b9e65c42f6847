// The answer's chunk while it arrives from the origin: which answers are
// kept, how a body grows, what may go to the player and when the chunk is
// done — whole, cut short, or covered by the CRC list.
#include "engine/core/http/httplivechunk.h"

#include <gtest/gtest.h>

#include <vector>

namespace vod {
namespace {

constexpr uint64_t C = kHttpChunkSize;
// Chunks 1 and 2 whole, chunk 3 of 500 bytes; with the meta, 4 chunks.
constexpr uint64_t kFileSize = 2 * C + 500;
constexpr uint64_t kChunkCount = 4;

// The origin's body so far: byte i of chunk `index` is (index + i) % 251.
std::vector<uint8_t> Body(ChunkIndex index, size_t size) {
  std::vector<uint8_t> body(size);
  for (size_t i = 0; i < size; ++i)
    body[i] = static_cast<uint8_t>((index + i) % 251);
  return body;
}

TEST(HttpLiveChunkTest, KeepsOnlyAnAnswerForTheChunksLength) {
  struct Case {
    const char* what;
    ChunkIndex index;
    uint64_t promised;
    size_t body;
    uint64_t file_size, chunk_count;
    uint32_t want_expected; // 0: nothing held
    uint32_t want_filled;
  } cases[] = {
      {"a whole chunk", 1, C, 300, kFileSize, kChunkCount, C, 300},
      {"the short last chunk", 3, 500, 200, kFileSize, kChunkCount, 500, 200},
      {"a body past the chunk's end is cut", 3, 500, 800, kFileSize, kChunkCount, 500, 500},
      {"another length: another version", 3, C, 200, kFileSize, kChunkCount, 0, 0},
      {"another length for a whole chunk", 2, C - 1, 200, kFileSize, kChunkCount, 0, 0},
      {"past the file's end", 4, 500, 200, kFileSize, kChunkCount, 0, 0},
      {"the meta", kMetaChunk, C, 200, kFileSize, kChunkCount, 0, 0},
      {"the size unknown", 1, C, 200, 0, kChunkCount, 0, 0},
      {"a meta of no data chunks", 1, C, 200, kFileSize, 1, 0, 0},
  };
  for (const Case& c : cases) {
    HttpLiveChunk live;
    live.Take(c.index, Body(c.index, c.body), c.promised, c.file_size, c.chunk_count);
    EXPECT_EQ(live.Holds(c.index), c.want_expected != 0) << c.what;
    EXPECT_EQ(live.expected(), c.want_expected) << c.what;
    EXPECT_EQ(live.filled(), c.want_filled) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(live.bytes().begin(), live.bytes().end()),
              Body(c.index, c.want_filled))
        << c.what;
  }
}

TEST(HttpLiveChunkTest, GrowsWithItsBodyAndGivesWayToAnotherChunk) {
  HttpLiveChunk live;
  live.Take(2, Body(2, 100), C, kFileSize, kChunkCount);
  live.Take(2, Body(2, 400), C, kFileSize, kChunkCount);
  EXPECT_EQ(live.filled(), 400u);
  // A fetch of the chunk begun again is behind what is kept: nothing changes.
  live.Take(2, std::vector<uint8_t>(50, 0xEE), C, kFileSize, kChunkCount);
  EXPECT_EQ(live.filled(), 400u);
  EXPECT_EQ(std::vector<uint8_t>(live.bytes().begin(), live.bytes().end()), Body(2, 400));
  // The promise is judged once per chunk: later bodies only add bytes.
  live.Take(2, Body(2, C + 10), 0, kFileSize, kChunkCount);
  EXPECT_EQ(live.filled(), C);

  live.Take(3, Body(3, 20), 500, kFileSize, kChunkCount);
  EXPECT_TRUE(live.Holds(3));
  EXPECT_FALSE(live.Holds(2));
  EXPECT_EQ(live.filled(), 20u);
  // Another chunk for the wrong length leaves nothing held.
  live.Take(1, Body(1, 20), 500, kFileSize, kChunkCount);
  EXPECT_FALSE(live.Holds(1));
  EXPECT_FALSE(live.Holds(3));
  EXPECT_EQ(live.index(), 0u);
}

// Whether a Take may have brought bytes to send: the session sends at once
// when it did, else at its next tick.
TEST(HttpLiveChunkTest, TakeTellsWhenThereMayBeNewBytes) {
  struct Case {
    const char* what;
    ChunkIndex held;  // 0: nothing held before
    size_t held_body; // ... with this much of it in
    ChunkIndex index;
    size_t body;
    uint64_t promised;
    bool want;
  } cases[] = {
      {"a first chunk's first bytes", 0, 0, 1, 300, C, true},
      {"the held chunk grows", 1, 300, 1, 400, C, true},
      {"the held chunk, nothing new", 1, 300, 1, 300, C, false},
      {"a fetch begun again, behind what is kept", 1, 300, 1, 100, C, false},
      {"bytes past the end of a whole chunk", 3, 500, 3, 800, 500, false},
      {"the next chunk, as many bytes as the one it replaces", 1, 300, 2, 300, C, true},
      {"the next chunk for another length", 1, 300, 2, 300, C - 1, false},
  };
  for (const Case& c : cases) {
    HttpLiveChunk live;
    if (c.held != 0) {
      const uint64_t length = HttpLiveChunk::ChunkLength(c.held, kFileSize, kChunkCount);
      ASSERT_TRUE(live.Take(c.held, Body(c.held, c.held_body), length, kFileSize, kChunkCount))
          << c.what;
    }
    EXPECT_EQ(live.Take(c.index, Body(c.index, c.body), c.promised, kFileSize, kChunkCount), c.want)
        << c.what;
  }
}

// What may go to the player, for chunk 1 with `sent` bytes out already and
// `in` bytes in now.
TEST(HttpLiveChunkTest, MaySend) {
  struct Case {
    const char* what;
    uint32_t sent, in;
    ChunkIndex asked;
    bool first, checked;
    uint32_t answer_from;
    bool want;
  } cases[] = {
      {"the first chunk, bytes in past the answer's start", 0, 200, 1, true, false, 100, true},
      {"the first chunk, nothing past the answer's start", 0, 100, 1, true, false, 100, false},
      {"the first chunk goes out though the list covers it", 0, 50, 1, true, true, 0, true},
      {"a later chunk, its first bytes", 0, 50, 1, false, false, 0, true},
      {"a later chunk the list covers waits, even whole", 0, C, 1, false, true, 0, false},
      {"a covered chunk begun as the first goes on", 50, 80, 1, false, true, 0, true},
      {"nothing new since the last send", 50, 50, 1, false, false, 0, false},
      {"another chunk", 0, 50, 2, false, false, 0, false},
  };
  for (const Case& c : cases) {
    HttpLiveChunk live;
    if (c.sent != 0) {
      live.Take(1, Body(1, c.sent), C, kFileSize, kChunkCount);
      ASSERT_FALSE(live.MarkSent(c.checked)) << c.what;
    }
    live.Take(1, Body(1, c.in), C, kFileSize, kChunkCount);
    EXPECT_EQ(live.MaySend(c.asked, c.first, c.checked, c.answer_from), c.want) << c.what;
  }
}

TEST(HttpLiveChunkTest, DoneOnlyWhenWholeAndNotCovered) {
  struct Case {
    const char* what;
    ChunkIndex index;
    uint64_t promised;
    size_t in;
    bool checked;
    bool want_done;
    uint32_t want_sent_of; // what the session then counts as sent of it
  } cases[] = {
      {"whole, not covered: done", 1, C, C, false, true, 0},
      {"the short last chunk whole: done", 3, 500, 500, false, true, 0},
      {"whole but covered: waits for its stored copy", 1, C, C, true, false, C},
      {"cut short: stays, with what went out", 1, C, 700, false, false, 700},
      {"cut short and covered", 3, 500, 499, true, false, 499},
  };
  for (const Case& c : cases) {
    HttpLiveChunk live;
    live.Take(c.index, Body(c.index, c.in), c.promised, kFileSize, kChunkCount);
    ASSERT_TRUE(live.MaySend(c.index, /*first=*/true, c.checked, 0)) << c.what;
    EXPECT_EQ(live.MarkSent(c.checked), c.want_done) << c.what;
    EXPECT_EQ(live.SentOf(c.index), c.want_sent_of) << c.what;
    EXPECT_EQ(live.Holds(c.index), !c.want_done) << c.what;
    EXPECT_FALSE(live.MaySend(c.index, /*first=*/false, c.checked, 0)) << c.what;
  }
  HttpLiveChunk live;
  live.Take(2, Body(2, 10), C, kFileSize, kChunkCount);
  live.MarkSent(false);
  EXPECT_EQ(live.SentOf(1), 0u) << "another chunk's bytes are not this one's";
  live.Clear();
  EXPECT_EQ(live.SentOf(2), 0u) << "an answer abandoned forgets what went out";
}

} // namespace
} // namespace vod
