// The MP4 head kept between seeks: an answer laid out from a kept head is
// the very answer a fresh search gives, it reads no chunk, and the cache
// hands a head out only for the meta and the chunks it was found under.
#include "engine/core/media/mp4indexcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/media/mp4file.h"
#include "engine/core/media/mp4index.h"
#include "engine/core/media/mp4samplecut.h"
#include "tests/support/media/mp4testfile.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;
using test::SyntheticAudio;
using test::SyntheticMovie;
using test::SyntheticTrack;
using test::SyntheticVideo;

// Small chunks, so that a head spans many of them.
constexpr uint32_t kChunk = 1000;

// The file's chunks; every read is counted.
struct Chunks {
  explicit Chunks(const Bytes& f) : file(f) {}
  const Bytes& file;
  int reads = 0;
  Bytes scratch;

  Mp4ChunkReader Reader() {
    return [this](ChunkIndex c) -> std::optional<std::span<const uint8_t>> {
      const uint64_t begin = uint64_t{c - 1} * kChunk;
      if (begin >= file.size())
        return std::nullopt;
      ++reads;
      const auto from = file.begin() + static_cast<std::ptrdiff_t>(begin);
      scratch.assign(from, from + static_cast<std::ptrdiff_t>(
                                      std::min<uint64_t>(kChunk, file.size() - begin)));
      return std::span<const uint8_t>(scratch);
    };
  }
};

struct Answer {
  Mp4SeekResult result{};
  Bytes head;
  uint64_t source_start = 0;
  uint64_t source_end = 0;
  uint64_t total = 0;
  uint32_t effective_ms = 0;
  int reads = 0;
};

// Seeks `mp4` (its size set, maybe an index adopted) to `ms` over `file`.
Answer SeekWith(CMp4File* mp4, const Bytes& file, uint32_t ms) {
  Chunks chunks(file);
  Answer a;
  a.result = mp4->Seek(ms, chunks.Reader());
  mp4->WriteHead(&a.head);
  a.source_start = mp4->SourceStart();
  a.source_end = mp4->SourceEnd();
  a.total = mp4->TotalLength();
  a.effective_ms = mp4->EffectiveSeekMs();
  a.reads = chunks.reads;
  return a;
}

// The index of `file`, as a first seek finds it.
std::shared_ptr<const Mp4Index> FindIndex(const Bytes& file) {
  CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
  mp4.SetFileSize(file.size());
  SeekWith(&mp4, file, 0);
  return mp4.index();
}

SyntheticMovie Movie(std::vector<SyntheticTrack> tracks, bool moov_last) {
  SyntheticMovie m;
  m.tracks = std::move(tracks);
  m.moov_last = moov_last;
  return m;
}

TEST(Mp4IndexTest, AdoptedIndexGivesTheAnswerOfAFreshSearchWithoutReading) {
  const struct {
    const char* name;
    SyntheticMovie movie;
  } movies[] = {
      {"index first", Movie({SyntheticVideo(300, {2}), SyntheticAudio(520, {3})}, false)},
      {"index last", Movie({SyntheticVideo(300, {2}), SyntheticAudio(520, {3})}, true)},
      {"audio only, index last", Movie({SyntheticAudio(400, {3})}, true)},
  };
  const uint32_t starts[] = {0, 1, 3500, 6020, 11999, 12000, 99000};
  for (const auto& m : movies) {
    const Bytes file = test::BuildSyntheticMp4(m.movie);
    const std::shared_ptr<const Mp4Index> index = FindIndex(file);
    ASSERT_NE(index, nullptr) << m.name;
    for (uint32_t ms : starts) {
      const std::string what = std::string(m.name) + " @" + std::to_string(ms);
      CMp4File fresh(CMp4File::kMaxHeadBytes, kChunk);
      fresh.SetFileSize(file.size());
      const Answer want = SeekWith(&fresh, file, ms);
      ASSERT_EQ(want.result, Mp4SeekResult::kResolved) << what;
      CMp4File kept(CMp4File::kMaxHeadBytes, kChunk);
      kept.SetFileSize(file.size());
      ASSERT_TRUE(kept.Adopt(index)) << what;
      const Answer got = SeekWith(&kept, file, ms);
      EXPECT_EQ(got.result, Mp4SeekResult::kResolved) << what;
      EXPECT_EQ(got.reads, 0) << what;
      EXPECT_TRUE(got.head == want.head) << what;
      EXPECT_EQ(got.source_start, want.source_start) << what;
      EXPECT_EQ(got.source_end, want.source_end) << what;
      EXPECT_EQ(got.total, want.total) << what;
      EXPECT_EQ(got.effective_ms, want.effective_ms) << what;
      EXPECT_EQ(kept.HeaderBytes(), fresh.HeaderBytes()) << what;
      EXPECT_EQ(kept.ByteRate(), fresh.ByteRate()) << what;
    }
  }
}

// A kept head finds a sample's chunk by bisection over its runs; the answer
// is the walk's, for every sample of tracks whose runs change at every chunk.
TEST(Mp4IndexTest, RunTableFindsEachSampleWhereTheWalkDoes) {
  const Bytes file = test::BuildSyntheticMp4(
      Movie({SyntheticVideo(240, {1, 4, 2, 2, 7}), SyntheticAudio(400, {3, 5})}, false));
  const std::shared_ptr<const Mp4Index> index = FindIndex(file);
  ASSERT_NE(index, nullptr);
  for (const Mp4Track& track : index->movie().tracks) {
    ASSERT_EQ(track.stsc_samples_before.size(), size_t{track.stsc.count} + 1);
    Mp4Track walked = track;
    walked.stsc_samples_before.clear();
    for (uint64_t s = 0; s <= track.stsz.count + 1; ++s) {
      Mp4TrackCut fast;
      Mp4TrackCut slow;
      std::string why_fast;
      std::string why_slow;
      ASSERT_EQ(PlanMp4TrackCutAtSample(track, s, &fast, &why_fast),
                PlanMp4TrackCutAtSample(walked, s, &slow, &why_slow))
          << "sample " << s;
      EXPECT_EQ(why_fast, why_slow) << "sample " << s;
      EXPECT_EQ(fast.empty, slow.empty) << "sample " << s;
      EXPECT_EQ(fast.stsc_entry, slow.stsc_entry) << "sample " << s;
      EXPECT_EQ(fast.start_chunk, slow.start_chunk) << "sample " << s;
      EXPECT_EQ(fast.samples_before, slow.samples_before) << "sample " << s;
      EXPECT_EQ(fast.last_chunk_in_run, slow.last_chunk_in_run) << "sample " << s;
      EXPECT_EQ(fast.start_offset, slow.start_offset) << "sample " << s;
    }
  }
}

// The head's chunks are those that hold ftyp, moov and the atom headers
// walked: never the media between them.
TEST(Mp4IndexTest, ChunksAreThoseTheHeadWasReadFrom) {
  const Bytes file =
      test::BuildSyntheticMp4(Movie({SyntheticVideo(300, {2}), SyntheticAudio(520, {3})}, true));
  const std::shared_ptr<const Mp4Index> index = FindIndex(file);
  ASSERT_NE(index, nullptr);
  const uint64_t moov = index->moov_offset();
  std::set<ChunkIndex> want = {1};
  for (uint64_t at = moov; at < file.size(); at += kChunk)
    want.insert(static_cast<ChunkIndex>(at / kChunk + 1));
  want.insert(static_cast<ChunkIndex>((file.size() - 1) / kChunk + 1));
  EXPECT_EQ(std::set<ChunkIndex>(index->chunks().begin(), index->chunks().end()), want);
  EXPECT_TRUE(std::is_sorted(index->chunks().begin(), index->chunks().end()));
  EXPECT_GT(moov / kChunk, 3u); // media lies between: the test means something
}

TEST(Mp4IndexTest, IndexOfAnotherSizeIsNotAdopted) {
  const Bytes file = test::BuildSyntheticMp4(Movie({SyntheticVideo(100, {2})}, false));
  const std::shared_ptr<const Mp4Index> index = FindIndex(file);
  ASSERT_NE(index, nullptr);
  CMp4File other(CMp4File::kMaxHeadBytes, kChunk);
  other.SetFileSize(file.size() + 1);
  EXPECT_FALSE(other.Adopt(index));
  EXPECT_EQ(other.index(), nullptr);
  CMp4File unsized(CMp4File::kMaxHeadBytes, kChunk);
  EXPECT_FALSE(unsized.Adopt(index));
}

// A new size drops an adopted index: the next seek searches the new file.
TEST(Mp4IndexTest, NewFileSizeDropsTheAdoptedIndex) {
  const Bytes small = test::BuildSyntheticMp4(Movie({SyntheticVideo(100, {2})}, false));
  const Bytes large =
      test::BuildSyntheticMp4(Movie({SyntheticVideo(300, {2}), SyntheticAudio(520, {3})}, true));
  CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
  mp4.SetFileSize(small.size());
  ASSERT_TRUE(mp4.Adopt(FindIndex(small)));
  mp4.SetFileSize(large.size());
  const Answer got = SeekWith(&mp4, large, 3500);
  CMp4File fresh(CMp4File::kMaxHeadBytes, kChunk);
  fresh.SetFileSize(large.size());
  const Answer want = SeekWith(&fresh, large, 3500);
  EXPECT_GT(got.reads, 0);
  EXPECT_TRUE(got.head == want.head);
  EXPECT_EQ(got.source_start, want.source_start);
}

class Mp4IndexCacheTest : public ::testing::Test {
protected:
  static FileId Id(uint8_t n) {
    FileId id;
    id.bytes[0] = n;
    return id;
  }
  static bool AllHeld(ChunkIndex) { return true; }

  const Bytes file_ =
      test::BuildSyntheticMp4(Movie({SyntheticVideo(300, {2}), SyntheticAudio(520, {3})}, true));
  const std::shared_ptr<const Mp4Index> index_ = FindIndex(file_);
  const Mp4IndexKey key_{file_.size(), 42, 1700000000};
};

TEST_F(Mp4IndexCacheTest, FoundOnlyUnderTheMetaItWasFoundUnder) {
  const struct {
    const char* name;
    Mp4IndexKey asked;
    bool found;
  } cases[] = {
      {"same meta", key_, true},
      {"other size", {key_.file_size + 1, key_.chunk_count, key_.meta_time}, false},
      {"other chunk count", {key_.file_size, key_.chunk_count + 1, key_.meta_time}, false},
      {"newer meta", {key_.file_size, key_.chunk_count, key_.meta_time + 1}, false},
  };
  for (const auto& c : cases) {
    Mp4IndexCache cache;
    cache.Put(Id(1), key_, index_);
    EXPECT_EQ(cache.Find(Id(1), c.asked, AllHeld) == index_, c.found) << c.name;
    // A miss drops the entry: the meta it belonged to is gone.
    EXPECT_EQ(cache.size(), c.found ? 1u : 0u) << c.name;
    EXPECT_EQ(cache.Find(Id(1), key_, AllHeld) == index_, c.found) << c.name;
    EXPECT_EQ(cache.Find(Id(2), key_, AllHeld), nullptr) << c.name;
  }
}

// Each chunk the head was read from, once gone from the chunk cache, makes
// the head unusable.
TEST_F(Mp4IndexCacheTest, DroppedOnceAChunkOfTheHeadIsNoLongerHeld) {
  ASSERT_FALSE(index_->chunks().empty());
  for (ChunkIndex gone : index_->chunks()) {
    Mp4IndexCache cache;
    cache.Put(Id(1), key_, index_);
    EXPECT_EQ(cache.Find(Id(1), key_, [&](ChunkIndex c) { return c != gone; }), nullptr) << gone;
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
  // A media chunk evicted does not matter.
  Mp4IndexCache cache;
  cache.Put(Id(1), key_, index_);
  const ChunkIndex media = index_->chunks().front() + 2;
  ASSERT_FALSE(std::binary_search(index_->chunks().begin(), index_->chunks().end(), media));
  EXPECT_EQ(cache.Find(Id(1), key_, [&](ChunkIndex c) { return c != media; }), index_);
}

TEST_F(Mp4IndexCacheTest, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  const size_t one = index_->MemoryBytes();
  Mp4IndexCache cache(3 * one);
  cache.Put(Id(1), key_, index_);
  cache.Put(Id(2), key_, index_);
  cache.Put(Id(3), key_, index_);
  EXPECT_EQ(cache.bytes(), 3 * one);
  ASSERT_NE(cache.Find(Id(1), key_, AllHeld), nullptr); // 2 is now the oldest
  cache.Put(Id(4), key_, index_);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_LE(cache.bytes(), cache.budget());
  EXPECT_EQ(cache.Find(Id(2), key_, AllHeld), nullptr);
  EXPECT_NE(cache.Find(Id(1), key_, AllHeld), nullptr);
  EXPECT_NE(cache.Find(Id(3), key_, AllHeld), nullptr);
  EXPECT_NE(cache.Find(Id(4), key_, AllHeld), nullptr);
  // Putting a file again replaces its entry rather than adding one.
  cache.Put(Id(4), key_, index_);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.bytes(), 3 * one);
  cache.Drop(Id(3));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), 2 * one);
  // A head larger than the whole budget is not kept, and evicts nothing.
  Mp4IndexCache small(one - 1);
  small.Put(Id(1), key_, index_);
  EXPECT_EQ(small.size(), 0u);
  EXPECT_EQ(small.bytes(), 0u);
}

} // namespace
} // namespace vod
