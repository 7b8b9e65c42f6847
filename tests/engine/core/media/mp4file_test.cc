// Seek rewriting on MP4 files made in memory: every answer is read back
// sample by sample (by an independent reader) and compared with its source.
#include "engine/core/media/mp4file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/core/media/mp4atoms.h"
#include "tests/support/media/mp4testfile.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;
using test::MapMp4Samples;
using test::MappedMovie;
using test::SyntheticAudio;
using test::SyntheticMovie;
using test::SyntheticTrack;
using test::SyntheticVideo;

// PCM-like: one 2-byte sample per tick at 8000, one "stsz" size for all.
SyntheticTrack Pcm(uint32_t samples, uint32_t per_chunk) {
  SyntheticTrack t;
  t.video = false;
  t.timescale = 8000;
  t.delta = 1;
  t.constant_size = 2;
  t.sample_count = samples;
  t.chunk_pattern = {per_chunk};
  return t;
}

SyntheticMovie Movie(std::vector<SyntheticTrack> tracks) {
  SyntheticMovie m;
  m.tracks = std::move(tracks);
  return m;
}

// Small chunks, so that the head of these small files spans many of them.
constexpr uint32_t kChunk = 1000;

// Chunks of `bytes` as the cache would hold them for a file of `file_size`
// bytes (at least bytes.size()): those past `bytes` are not at hand, and the
// last one held is padded to its full length. Every chunk read is counted.
struct ChunkStore {
  Bytes bytes;
  uint64_t file_size = 0;
  std::vector<ChunkIndex> reads;
  Bytes scratch;

  ChunkStore(const Bytes& b, uint64_t size) : bytes(b), file_size(size) {}
  Mp4ChunkReader Reader() {
    return [this](ChunkIndex c) -> std::optional<std::span<const uint8_t>> {
      const uint64_t begin = uint64_t{c - 1} * kChunk;
      if (begin >= bytes.size() || begin >= file_size)
        return std::nullopt;
      reads.push_back(c);
      const uint64_t length = std::min<uint64_t>(kChunk, file_size - begin);
      scratch.assign(length, 0);
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                bytes.begin() +
                    static_cast<std::ptrdiff_t>(std::min<uint64_t>(begin + length, bytes.size())),
                scratch.begin());
      return std::span<const uint8_t>(scratch);
    };
  }
  // Only the chunks in `held`, as a cache holding what was fetched so far
  // (`held` may grow while the reader is in use).
  Mp4ChunkReader HeldReader(const std::set<ChunkIndex>& held) {
    return [&held, whole = Reader()](ChunkIndex c) -> std::optional<std::span<const uint8_t>> {
      if (held.count(c) == 0)
        return std::nullopt;
      return whole(c);
    };
  }
};

Mp4SeekResult SeekWhole(const Bytes& file, uint32_t ms, CMp4File* mp4) {
  mp4->SetFileSize(file.size());
  ChunkStore store(file, file.size());
  return mp4->Seek(ms, store.Reader());
}

// The answer a session sends: the head, then the source bytes from
// SourceStart to SourceEnd.
Bytes Answer(const CMp4File& mp4, const Bytes& file) {
  Bytes out;
  mp4.WriteHead(&out);
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(mp4.SourceStart()),
             file.begin() + static_cast<std::ptrdiff_t>(mp4.SourceEnd()));
  return out;
}

uint64_t SaturatingSub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// First sample of each track in an answer to `ms`, from an independent
// reading: the reference track (first video track with samples, else first
// track with samples) at its sync sample at or before the sample playing at
// `ms`; every other track at the sample playing at that sample's decode time.
// *cut_ms is that time in whole milliseconds.
std::vector<size_t> ExpectedStarts(const MappedMovie& m, const std::vector<bool>& video,
                                   uint32_t ms, uint32_t* cut_ms) {
  size_t ref = m.tracks.size();
  for (size_t t = 0; t < m.tracks.size() && ref == m.tracks.size(); ++t) {
    if (video[t] && !m.tracks[t].samples.empty())
      ref = t;
  }
  for (size_t t = 0; t < m.tracks.size() && ref == m.tracks.size(); ++t) {
    if (!m.tracks[t].samples.empty())
      ref = t;
  }
  auto playing = [](const test::MappedTrack& t, uint64_t target) {
    size_t s = 0;
    while (s < t.samples.size() && t.samples[s].dts + t.samples[s].duration <= target)
      ++s;
    return s;
  };
  std::vector<size_t> starts(m.tracks.size(), 0);
  *cut_ms = 0;
  if (ref == m.tracks.size())
    return starts;
  const auto& r = m.tracks[ref];
  size_t sync = std::min(playing(r, uint64_t{r.timescale} * ms / 1000), r.samples.size() - 1);
  while (sync > 0 && !r.samples[sync].sync)
    --sync;
  const uint64_t cut = r.samples[sync].dts;
  *cut_ms = static_cast<uint32_t>(cut * 1000 / r.timescale);
  for (size_t t = 0; t < m.tracks.size(); ++t) {
    starts[t] = t == ref ? sync : playing(m.tracks[t], cut * m.tracks[t].timescale / r.timescale);
  }
  return starts;
}

std::vector<bool> VideoFlags(const SyntheticMovie& m) {
  std::vector<bool> v;
  for (const auto& t : m.tracks)
    v.push_back(t.video);
  return v;
}

// Checks that the answer to `ms` holds, for every track, exactly the source
// samples from its expected first one on: same bytes, sizes, durations,
// composition offsets and sync flags, decode times moved to 0; and that the
// reference track starts at a sync sample.
void ExpectFaithfulCut(const Bytes& source, const std::vector<bool>& video, const CMp4File& mp4,
                       uint32_t ms, const std::string& what) {
  SCOPED_TRACE(what);
  const MappedMovie src = MapMp4Samples(source);
  ASSERT_TRUE(src.ok) << src.error;
  const Bytes answer = Answer(mp4, source);
  EXPECT_EQ(answer.size(), mp4.TotalLength());
  EXPECT_EQ(mp4.HeadLength() + mp4.SourceEnd() - mp4.SourceStart(), mp4.TotalLength());
  const MappedMovie out = MapMp4Samples(answer);
  ASSERT_TRUE(out.ok) << out.error;
  ASSERT_EQ(out.tracks.size(), src.tracks.size());
  uint32_t cut_ms = 0;
  const std::vector<size_t> starts = ExpectedStarts(src, video, ms, &cut_ms);
  EXPECT_EQ(mp4.EffectiveSeekMs(), cut_ms);
  EXPECT_EQ(out.duration, SaturatingSub(src.duration, uint64_t{src.timescale} * cut_ms / 1000));
  for (size_t t = 0; t < src.tracks.size(); ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    const auto& s = src.tracks[t];
    const auto& o = out.tracks[t];
    const size_t start = starts[t];
    ASSERT_EQ(o.samples.size(), s.samples.size() - start);
    EXPECT_EQ(o.has_stss, s.has_stss);
    EXPECT_EQ(o.mdhd_duration,
              SaturatingSub(s.mdhd_duration, uint64_t{s.timescale} * cut_ms / 1000));
    EXPECT_EQ(o.tkhd_duration,
              SaturatingSub(s.tkhd_duration, uint64_t{src.timescale} * cut_ms / 1000));
    for (size_t k = 0; k < o.samples.size(); ++k) {
      const auto& a = o.samples[k];
      const auto& b = s.samples[start + k];
      ASSERT_EQ(a.size, b.size) << "sample " << k;
      ASSERT_LE(a.offset + a.size, answer.size()) << "sample " << k;
      ASSERT_EQ(0, std::memcmp(&answer[a.offset], &source[b.offset], a.size)) << "sample " << k;
      ASSERT_EQ(a.dts, b.dts - s.samples[start].dts) << "sample " << k;
      ASSERT_EQ(a.duration, b.duration) << "sample " << k;
      ASSERT_EQ(a.cts, b.cts) << "sample " << k;
      ASSERT_EQ(a.sync, b.sync) << "sample " << k;
    }
  }
}

void ExpectFaithfulCut(const Bytes& source, const SyntheticMovie& m, const CMp4File& mp4,
                       uint32_t ms, const std::string& what) {
  ExpectFaithfulCut(source, VideoFlags(m), mp4, ms, what);
}

struct MovieCase {
  const char* name;
  SyntheticMovie movie;
};

std::vector<MovieCase> Movies() {
  std::vector<MovieCase> cases;
  cases.push_back({"video 1/chunk, audio 3/chunk",
                   Movie({SyntheticVideo(100, {1}), SyntheticAudio(172, {3})})});
  cases.push_back({"changing chunk sizes",
                   Movie({SyntheticVideo(100, {2, 3, 1, 4}), SyntheticAudio(172, {5, 5, 2})})});
  cases.push_back({"constant-size pcm", Movie({SyntheticVideo(100, {5}), Pcm(32000, 800)})});
  SyntheticMovie wide = Movie({SyntheticVideo(60, {4}), SyntheticAudio(100, {7})});
  wide.mvhd_version1 = true;
  for (auto& t : wide.tracks) {
    t.co64 = true;
    t.version1 = true;
  }
  cases.push_back({"co64 and version 1 headers", wide});
  SyntheticMovie padded = Movie({SyntheticVideo(50, {6})});
  padded.free_before_moov = 100;
  padded.large_mdat = true;
  cases.push_back({"free atom, 64-bit mdat header", padded});
  cases.push_back({"audio only", Movie({SyntheticAudio(200, {4, 1})})});
  SyntheticTrack all_sync = SyntheticVideo(75, {3});
  all_sync.has_stss = false;
  all_sync.cts.clear();
  cases.push_back({"video without stss", Movie({all_sync, Pcm(24000, 1000)})});
  // Audio first in the file: the cut is still chosen on the video track.
  cases.push_back(
      {"audio track before video", Movie({SyntheticAudio(172, {3}), SyntheticVideo(100, {2})})});
  SyntheticMovie late = Movie({SyntheticVideo(100, {2}), SyntheticAudio(172, {3})});
  late.moov_last = true;
  cases.push_back({"moov after mdat", late});
  return cases;
}

TEST(Mp4FileTest, AnswersHoldExactlyTheSamplesFromTheStart) {
  const uint32_t starts[] = {0,    1,    19,   333,  1000,  1230,       2020,
                             2999, 3990, 3999, 4000, 60000, 4294967295u};
  for (const auto& c : Movies()) {
    const Bytes file = test::BuildSyntheticMp4(c.movie);
    for (uint32_t ms : starts) {
      CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
      ASSERT_EQ(SeekWhole(file, ms, &mp4), Mp4SeekResult::kResolved) << c.name << " @" << ms;
      EXPECT_LE(mp4.EffectiveSeekMs(), ms);
      ExpectFaithfulCut(file, c.movie, mp4, ms, std::string(c.name) + " @" + std::to_string(ms));
    }
  }
}

uint32_t U32At(std::span<const uint8_t> payload, size_t at) {
  return LoadBE32(&payload[at]);
}

// Start sample in the middle of a chunk: the first chunk offset points at it
// and chunk 1 gets a run of its own with the samples left in it.
TEST(Mp4FileTest, StartInsideAChunk) {
  const struct {
    const char* name;
    std::vector<uint32_t> pattern;
    std::vector<uint32_t> runs; // {first chunk, samples per chunk} pairs expected
  } cases[] = {
      // Sample 7 is the third of chunk 2 (5 per chunk): K = 1, m = 2.
      {"run goes on after the start chunk", {5}, {1, 3, 2, 5}},
      // Chunks of 5, 5, 2, 2, ...: chunk 2 is the last of its run.
      {"next run starts right after", {5, 5, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 3, 2, 2}},
  };
  for (const auto& c : cases) {
    SyntheticTrack video = SyntheticVideo(40, c.pattern);
    video.cts.clear();
    video.has_stss = false; // every sample a sync sample: no clamp
    const SyntheticMovie movie = Movie({video});
    const Bytes file = test::BuildSyntheticMp4(movie);
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    ASSERT_EQ(SeekWhole(file, 7 * 40, &mp4), Mp4SeekResult::kResolved);
    const MappedMovie src = MapMp4Samples(file);
    ASSERT_TRUE(src.ok);
    EXPECT_EQ(mp4.SourceStart(), src.tracks[0].samples[7].offset) << c.name;
    Bytes head;
    mp4.WriteHead(&head);
    const auto stsc = test::FindMp4Atoms(head, "moov/trak/mdia/minf/stbl/stsc");
    ASSERT_EQ(stsc.size(), 1u);
    ASSERT_GE(U32At(stsc[0], 4), c.runs.size() / 2) << c.name;
    for (size_t r = 0; r < c.runs.size() / 2; ++r) {
      EXPECT_EQ(U32At(stsc[0], 8 + 12 * r), c.runs[2 * r]) << c.name << " run " << r;
      EXPECT_EQ(U32At(stsc[0], 12 + 12 * r), c.runs[2 * r + 1]) << c.name << " run " << r;
    }
    const auto stco = test::FindMp4Atoms(head, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_EQ(stco.size(), 1u);
    EXPECT_EQ(U32At(stco[0], 8), head.size()) << c.name; // first sample right after the head
    ExpectFaithfulCut(file, movie, mp4, 7 * 40, c.name);
  }
}

// Sync sample S + 1 becomes sample 1; those up to S are gone.
TEST(Mp4FileTest, SyncSamplesRenumbered) {
  SyntheticTrack video = SyntheticVideo(40, {1}, 10); // sync samples 1, 11, 21, 31
  const Bytes file = test::BuildSyntheticMp4(Movie({video}));
  CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
  ASSERT_EQ(SeekWhole(file, 10 * 40, &mp4), Mp4SeekResult::kResolved); // S = 10
  Bytes head;
  mp4.WriteHead(&head);
  const auto stss = test::FindMp4Atoms(head, "moov/trak/mdia/minf/stbl/stss");
  ASSERT_EQ(stss.size(), 1u);
  ASSERT_EQ(U32At(stss[0], 4), 3u);
  EXPECT_EQ(U32At(stss[0], 8), 1u);
  EXPECT_EQ(U32At(stss[0], 12), 11u);
  EXPECT_EQ(U32At(stss[0], 16), 21u);
}

// The cut is at the video's sync sample at or before the start, and a start
// at or past the end is the same rule for every kind of file: the last sync
// sample of the reference track (for audio, its last sample), a short movie
// holding the end.
TEST(Mp4FileTest, CutAtTheSyncSampleAtOrBeforeTheStart) {
  const SyntheticMovie av = Movie({SyntheticVideo(100, {1}), SyntheticAudio(172, {3})});
  const struct {
    const char* name;
    SyntheticMovie movie;
    uint32_t start;
    uint32_t effective;
  } cases[] = {
      // Sync samples at frames 0, 10, ..., 90 (every 0.4 s); 100 frames = 4 s.
      {"at a sync sample", av, 2000, 2000},
      {"mid-GOP", av, 3500, 3200},
      {"one frame before a sync sample", av, 3160, 2800},
      {"inside the last GOP", av, 3700, 3600},
      {"exactly the end", av, 4000, 3600},
      {"past the end", av, 9000, 3600},
      {"far past the end", av, 4294967295u, 3600},
      // Audio: 100 frames of 1024 at 44100 = 2.3219 s; last sample at 2.2988 s.
      {"audio only, inside", Movie({SyntheticAudio(100, {4})}), 1000, 998},
      {"audio only, past the end", Movie({SyntheticAudio(100, {4})}), 5000, 2298},
      // One 2-byte sample per 1/8000 s, 1 s in all.
      {"constant-size audio, past the end", Movie({Pcm(8000, 800)}), 1000, 999},
  };
  for (const auto& c : cases) {
    const Bytes file = test::BuildSyntheticMp4(c.movie);
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    ASSERT_EQ(SeekWhole(file, c.start, &mp4), Mp4SeekResult::kResolved) << c.name;
    EXPECT_EQ(mp4.EffectiveSeekMs(), c.effective) << c.name;
    const MappedMovie out = MapMp4Samples(Answer(mp4, file));
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
    ASSERT_FALSE(out.tracks[0].samples.empty()) << c.name;
    EXPECT_TRUE(out.tracks[0].samples[0].sync) << c.name;
    ExpectFaithfulCut(file, c.movie, mp4, c.start, c.name);
  }
}

// An audio track that ends before the video's cut is kept empty.
TEST(Mp4FileTest, TrackEndingBeforeTheStartIsEmpty) {
  const SyntheticMovie movie = Movie({SyntheticVideo(100, {1}), SyntheticAudio(50, {3})});
  const Bytes file = test::BuildSyntheticMp4(movie);
  CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
  ASSERT_EQ(SeekWhole(file, 3000, &mp4), Mp4SeekResult::kResolved);
  const MappedMovie out = MapMp4Samples(Answer(mp4, file));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.tracks[0].samples.size(), 30u); // from the sync sample at 2.8 s
  EXPECT_TRUE(out.tracks[1].samples.empty());
  ExpectFaithfulCut(file, movie, mp4, 3000, "short audio");
}

TEST(Mp4FileTest, ByteRateFromFileSizeAndDuration) {
  const struct {
    uint64_t file_size;
    uint32_t timescale;
    uint32_t frames; // of 40 ms at timescale 1000 in the only track
    uint32_t rate;
  } cases[] = {
      {20000000, 1000, 5000, 100000},      // 200 s
      {20000000, 1000, 12, 0},             // 0.48 s: shorter than a second
      {20000000, 1000, 26, 20000000},      // 1.04 s: one whole second
      {1ull << 40, 1000, 25, 4294967295u}, // saturates
  };
  for (const auto& c : cases) {
    SyntheticTrack t = SyntheticAudio(c.frames, {10});
    t.timescale = 1000;
    t.delta = 40;
    SyntheticMovie m = Movie({t});
    m.timescale = c.timescale;
    const Bytes file = test::BuildSyntheticMp4(m);
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    mp4.SetFileSize(c.file_size);
    ChunkStore store(file, c.file_size);
    mp4.Seek(0, store.Reader());
    EXPECT_EQ(mp4.ByteRate(), c.rate) << c.file_size << " / " << c.frames;
  }
  CMp4File empty;
  EXPECT_EQ(empty.ByteRate(), 0u);
}

// Offset of the header of the top-level atom `type` (the first one).
size_t TopLevelOffset(const Bytes& file, const char* type) {
  size_t pos = 0;
  while (pos + 8 <= file.size()) {
    uint64_t size = LoadBE32(&file[pos]);
    if (size == 1)
      size = LoadBE64(&file[pos + 8]);
    if (std::memcmp(&file[pos + 4], type, 4) == 0)
      return pos;
    pos += static_cast<size_t>(size);
  }
  return file.size();
}

std::set<ChunkIndex> ChunksOf(uint64_t begin, uint64_t end) {
  std::set<ChunkIndex> chunks;
  for (uint64_t c = begin / kChunk + 1; c <= (end - 1) / kChunk + 1; ++c)
    chunks.insert(static_cast<ChunkIndex>(c));
  return chunks;
}

// Driven as a session drives it: only the chunks asked for are fetched, each
// step's all at once. Wherever the moov lies, exactly the chunks holding
// ftyp, moov and the atom headers walked are read, never one of the media
// alone, and the head is the one made from the whole file.
TEST(Mp4FileTest, FetchesExactlyTheChunksOfTheHead) {
  struct Case {
    const char* name;
    SyntheticMovie movie;
    int most_steps; // rounds of fetching
  };
  std::vector<Case> cases;
  SyntheticMovie first = Movie({SyntheticVideo(300, {2}), SyntheticAudio(500, {3})});
  first.free_before_moov = 20;
  first.large_mdat = true;
  cases.push_back({"moov first", first, 2});
  SyntheticMovie last = first;
  last.moov_last = true;
  cases.push_back({"moov last", last, 3});
  SyntheticMovie small_last = Movie({SyntheticVideo(20, {2})});
  small_last.moov_last = true;
  cases.push_back({"small moov last, one chunk", small_last, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = test::BuildSyntheticMp4(c.movie);
    const size_t mdat = TopLevelOffset(file, "mdat");
    const size_t moov = TopLevelOffset(file, "moov");
    ASSERT_LT(mdat, file.size());
    std::set<ChunkIndex> expected;
    if (moov < mdat) {
      expected = ChunksOf(0, mdat + 16); // through the mdat header
    } else {
      expected = ChunksOf(0, mdat + 16);
      const std::set<ChunkIndex> tail = ChunksOf(moov, file.size());
      expected.insert(tail.begin(), tail.end());
    }
    ASSERT_LT(expected.size(), file.size() / kChunk) << "the media must span chunks of its own";

    CMp4File whole(CMp4File::kMaxHeadBytes, kChunk);
    ASSERT_EQ(SeekWhole(file, 1500, &whole), Mp4SeekResult::kResolved);
    Bytes head_whole;
    whole.WriteHead(&head_whole);

    std::set<ChunkIndex> fetched;
    ChunkStore source(file, file.size());
    const Mp4ChunkReader held = source.HeldReader(fetched);
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    mp4.SetFileSize(file.size());
    int steps = 0;
    Mp4SeekResult r;
    while ((r = mp4.Seek(1500, held)) == Mp4SeekResult::kNeedMore) {
      ASSERT_FALSE(mp4.NeededChunks().empty());
      for (ChunkIndex i : mp4.NeededChunks()) {
        EXPECT_EQ(expected.count(i), 1u) << "chunk " << i << " is not part of the head";
        EXPECT_TRUE(fetched.insert(i).second) << "chunk " << i << " asked twice";
      }
      ASSERT_LE(++steps, c.most_steps);
    }
    ASSERT_EQ(r, Mp4SeekResult::kResolved);
    EXPECT_TRUE(mp4.NeededChunks().empty());
    EXPECT_EQ(fetched, expected);
    // Every chunk is copied from once.
    std::set<ChunkIndex> distinct(source.reads.begin(), source.reads.end());
    EXPECT_EQ(distinct.size(), source.reads.size());
    Bytes head;
    mp4.WriteHead(&head);
    EXPECT_EQ(head, head_whole);
    EXPECT_EQ(mp4.HeaderBytes(), mdat);
  }
}

// A moov after the media is asked for with the header that follows the
// media: chunk 1, then all of the rest in one step; a moov first costs chunk
// 1, then its own chunks. Nothing beyond the head limit is guessed: the
// header is then read first.
TEST(Mp4FileTest, MoovAfterTheMediaTakesOneStepAfterChunkOne) {
  SyntheticMovie last = Movie({SyntheticVideo(300, {2}), SyntheticAudio(500, {3})});
  last.moov_last = true;
  Bytes file = test::BuildSyntheticMp4(last);
  const size_t moov = TopLevelOffset(file, "moov");
  const uint64_t head = LoadBE32(&file[moov]) + LoadBE32(&file[0]); // moov + ftyp
  // A "free" atom after the moov, larger than the ftyp: the rest of the
  // file from the moov on is then over a limit the head just fits.
  const Bytes free = test::Mp4Atom("free", Bytes(3 * kChunk, 0));
  file.insert(file.end(), free.begin(), free.end());
  ASSERT_GT(file.size() - moov, head);
  const struct {
    const char* name;
    uint64_t limit;
    int steps; // rounds of fetching until resolved
  } cases[] = {
      {"within the limit", CMp4File::kMaxHeadBytes, 2},
      {"rest of the file over the limit", head, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<ChunkIndex> fetched;
    ChunkStore source(file, file.size());
    const Mp4ChunkReader held = source.HeldReader(fetched);
    CMp4File mp4(c.limit, kChunk);
    mp4.SetFileSize(file.size());
    int steps = 0;
    Mp4SeekResult r;
    while ((r = mp4.Seek(1500, held)) == Mp4SeekResult::kNeedMore) {
      for (ChunkIndex i : mp4.NeededChunks())
        EXPECT_TRUE(fetched.insert(i).second) << "chunk " << i << " asked twice";
      ASSERT_LE(++steps, 4);
    }
    EXPECT_EQ(r, Mp4SeekResult::kResolved);
    EXPECT_EQ(steps, c.steps);
  }
}

// A seek looked at again before its chunks came (every arrival of another
// chunk does so) still lists the moov's chunks with the header's: a list of
// the header's chunk alone cost a cold seek into a lecture without faststart
// a round trip more.
TEST(Mp4FileTest, MoovAfterTheMediaStaysAskedUntilItComes) {
  SyntheticMovie last = Movie({SyntheticVideo(300, {2}), SyntheticAudio(500, {3})});
  last.moov_last = true;
  const Bytes file = test::BuildSyntheticMp4(last);
  ChunkStore source(file, file.size());
  const std::set<ChunkIndex> only_chunk_one = {1};
  const Mp4ChunkReader chunk_one = source.HeldReader(only_chunk_one);
  CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
  mp4.SetFileSize(file.size());
  ASSERT_EQ(mp4.Seek(1500, chunk_one), Mp4SeekResult::kNeedMore);
  const std::vector<ChunkIndex> first = mp4.NeededChunks();
  const ChunkIndex last_chunk = static_cast<ChunkIndex>((file.size() - 1) / kChunk + 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), last_chunk);
  for (int again = 0; again < 2; ++again) {
    ASSERT_EQ(mp4.Seek(1500, chunk_one), Mp4SeekResult::kNeedMore);
    EXPECT_EQ(mp4.NeededChunks(), first) << "look " << again + 2;
  }
}

// The head limit covers ftyp and moov together: a moov that would take the
// total over it is given up at its header, before its chunks are fetched.
TEST(Mp4FileTest, HeadLimit) {
  for (bool moov_last : {false, true}) {
    SyntheticMovie m = Movie({SyntheticVideo(300, {2})});
    m.moov_last = moov_last;
    const Bytes file = test::BuildSyntheticMp4(m);
    const size_t moov = TopLevelOffset(file, "moov");
    const uint64_t head = LoadBE32(&file[moov]) + LoadBE32(&file[0]); // moov + ftyp
    for (uint64_t limit : {head, head - 1}) {
      SCOPED_TRACE(std::string(moov_last ? "moov last" : "moov first") + ", limit " +
                   std::to_string(limit));
      CMp4File mp4(limit, kChunk);
      mp4.SetFileSize(file.size());
      ChunkStore store(file, file.size());
      EXPECT_EQ(mp4.Seek(500, store.Reader()),
                limit == head ? Mp4SeekResult::kResolved : Mp4SeekResult::kNoMoov);
      if (limit < head) {
        // Only the chunk with the moov header was read of it.
        EXPECT_LE(mp4.HeadBytesRead(), LoadBE32(&file[0]) + 16 * 4);
      }
    }
  }
}

// Files that have no head to find give up (the whole file is served), each
// after reading no more than the atom headers.
TEST(Mp4FileTest, NoHeadToFind) {
  const Bytes good = test::BuildSyntheticMp4(Movie({SyntheticVideo(60, {3, 2})}));
  SyntheticMovie late_movie = Movie({SyntheticVideo(60, {3, 2})});
  late_movie.moov_last = true;
  const Bytes late = test::BuildSyntheticMp4(late_movie);
  const struct {
    const char* name;
    std::function<Bytes()> make;
    uint64_t size_delta; // added to the size given
  } cases[] = {
      {"no moov at all",
       [&] {
         Bytes f = late;
         f.resize(TopLevelOffset(late, "moov"));
         return f;
       },
       0},
      {"moov cut off at the end of the file",
       [&] {
         Bytes f = late;
         f.resize(f.size() - 10);
         return f;
       },
       0},
      {"file size unknown", [&] { return good; }, 0 - uint64_t{good.size()}},
      {"top-level atom of size 4",
       [&] {
         Bytes f = late;
         StoreBE32(&f[TopLevelOffset(late, "mdat")], 4);
         return f;
       },
       0},
      {"more top-level atoms than walked",
       [&] {
         Bytes f(8 * (Mp4HeadLocator::kMaxTopLevelAtoms + 1), 0);
         for (size_t at = 0; at < f.size(); at += 8) {
           StoreBE32(&f[at], 8);
           std::memcpy(&f[at + 4], "free", 4);
         }
         f.insert(f.end(), good.begin(), good.end());
         return f;
       },
       0},
  };
  for (const auto& c : cases) {
    const Bytes file = c.make();
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    mp4.SetFileSize(file.size() + c.size_delta);
    ChunkStore store(file, file.size());
    EXPECT_EQ(mp4.Seek(1000, store.Reader()), Mp4SeekResult::kNoMoov) << c.name;
    EXPECT_TRUE(mp4.IsReady()) << c.name;
    EXPECT_TRUE(mp4.NeededChunks().empty()) << c.name;
    EXPECT_EQ(mp4.SourceStart(), 0u) << c.name;
    EXPECT_EQ(mp4.TotalLength(), file.size() + c.size_delta) << c.name;
    Bytes head;
    mp4.WriteHead(&head);
    EXPECT_TRUE(head.empty()) << c.name;
  }
  // A chunk shorter than the file size says (a store that lost bytes) is
  // never used to make a head.
  CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
  mp4.SetFileSize(good.size());
  const Mp4ChunkReader short_chunks = [&](ChunkIndex) -> std::optional<std::span<const uint8_t>> {
    return std::span<const uint8_t>(good.data(), 100);
  };
  EXPECT_EQ(mp4.Seek(1000, short_chunks), Mp4SeekResult::kNoMoov);
  // Junk shorter than an atom header after a moov at the end is ignored.
  Bytes padded = late;
  padded.insert(padded.end(), 5, 0);
  CMp4File tail(CMp4File::kMaxHeadBytes, kChunk);
  EXPECT_EQ(SeekWhole(padded, 1000, &tail), Mp4SeekResult::kResolved);
}

size_t OffsetOf(const Bytes& file, const std::string& path) {
  const auto found = test::FindMp4Atoms(file, path);
  return found.empty() ? 0 : static_cast<size_t>(found[0].data() - file.data());
}

// Broken files never crash and never give a wrong head: the seek gives up
// and the whole file is served.
TEST(Mp4FileTest, MalformedMoovServesTheWholeFile) {
  const std::string stbl = "moov/trak/mdia/minf/stbl/";
  const struct {
    const char* name;
    std::function<void(Bytes*)> corrupt;
  } cases[] = {
      {"stsc starts at chunk 2",
       [&](Bytes* f) { StoreBE32(&(*f)[OffsetOf(*f, stbl + "stsc") + 8], 2); }},
      {"stsc runs out of order",
       [&](Bytes* f) { StoreBE32(&(*f)[OffsetOf(*f, stbl + "stsc") + 20], 1); }},
      {"stsc with 0 samples per chunk",
       [&](Bytes* f) {
         const size_t at = OffsetOf(*f, stbl + "stsc");
         for (uint32_t r = 0; r < LoadBE32(&(*f)[at + 4]); ++r)
           StoreBE32(&(*f)[at + 12 + 12 * r], 0);
       }},
      {"stco count past its atom",
       [&](Bytes* f) { StoreBE32(&(*f)[OffsetOf(*f, stbl + "stco") + 4], 0xFFFFFFFF); }},
      {"stts count past its atom",
       [&](Bytes* f) { StoreBE32(&(*f)[OffsetOf(*f, stbl + "stts") + 4], 0x10000000); }},
      {"stsz missing", [&](Bytes* f) { (*f)[OffsetOf(*f, stbl + "stsz") - 4] = 'x'; }},
      {"mvhd too short for version 1", [&](Bytes* f) { (*f)[OffsetOf(*f, "moov/mvhd")] = 1; }},
      {"tkhd version 2", [&](Bytes* f) { (*f)[OffsetOf(*f, "moov/trak/tkhd")] = 2; }},
      {"mdhd timescale 0",
       [&](Bytes* f) { StoreBE32(&(*f)[OffsetOf(*f, "moov/trak/mdia/mdhd") + 12], 0); }},
      {"kept chunk offset before the start",
       [&](Bytes* f) {
         const size_t at = OffsetOf(*f, stbl + "stco");
         StoreBE32(&(*f)[at + 8 + 4 * (LoadBE32(&(*f)[at + 4]) - 1)], 0);
       }},
      {"top-level atom of size 4", [&](Bytes* f) { StoreBE32(&(*f)[0], 4); }},
      {"moov runs past the end of the file",
       [&](Bytes* f) {
         const size_t at = OffsetOf(*f, "moov") - 8;
         StoreBE32(&(*f)[at], static_cast<uint32_t>(f->size()));
       }},
      {"trak larger than moov",
       [&](Bytes* f) { StoreBE32(&(*f)[OffsetOf(*f, "moov/trak") - 8], 0x7FFFFFFF); }},
  };
  const Bytes good = test::BuildSyntheticMp4(Movie({SyntheticVideo(60, {3, 2})}));
  for (const auto& c : cases) {
    Bytes file = good;
    c.corrupt(&file);
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    EXPECT_EQ(SeekWhole(file, 1000, &mp4), Mp4SeekResult::kNoMoov) << c.name;
    EXPECT_EQ(mp4.SourceStart(), 0u) << c.name;
    EXPECT_EQ(mp4.TotalLength(), file.size()) << c.name;
  }
}

TEST(Mp4FileTest, TrackLimit) {
  for (size_t tracks : {kMaxMp4Tracks, kMaxMp4Tracks + 1}) {
    SyntheticMovie m;
    for (size_t i = 0; i < tracks; ++i)
      m.tracks.push_back(SyntheticAudio(3, {1}));
    const Bytes file = test::BuildSyntheticMp4(m);
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    EXPECT_EQ(SeekWhole(file, 30, &mp4),
              tracks == kMaxMp4Tracks ? Mp4SeekResult::kResolved : Mp4SeekResult::kNoMoov)
        << tracks;
  }
}

// An "mdat" whose size field is 0 runs to the end of the file, which must
// then be known.
TEST(Mp4FileTest, MdatToTheEndOfTheFile) {
  Bytes file = test::BuildSyntheticMp4(Movie({SyntheticVideo(30, {2})}));
  const size_t mdat = OffsetOf(file, "mdat") - 8;
  StoreBE32(&file[mdat], 0);
  for (bool size_known : {true, false}) {
    CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
    mp4.SetFileSize(size_known ? file.size() : 0);
    ChunkStore store(file, file.size());
    EXPECT_EQ(mp4.Seek(400, store.Reader()),
              size_known ? Mp4SeekResult::kResolved : Mp4SeekResult::kNoMoov);
    if (size_known) {
      EXPECT_EQ(mp4.SourceEnd(), file.size());
    }
  }
}

// Files over 4 GiB: only the head is buffered. The answer's "mdat" needs
// the 64-bit header, and a "stco" whose offsets grow past 32 bits (the new
// head is longer than what it replaces) is written as "co64".
TEST(Mp4FileTest, LargeFileOffsets) {
  SyntheticTrack small = SyntheticAudio(40, {4});
  small.timescale = 1000;
  small.delta = 10;
  small.sizes.assign(40, 1); // skipping one sample skips one byte
  SyntheticTrack far = SyntheticAudio(8, {2});
  far.timescale = 1000;
  far.delta = 100;
  SyntheticMovie m = Movie({small, far});
  m.large_mdat = true;
  // Moves the far track's last chunk to 0xFFFFFFFB: still a 32-bit offset,
  // but not once the offsets move up by more than 4.
  const MappedMovie plain = MapMp4Samples(test::BuildSyntheticMp4(m));
  ASSERT_TRUE(plain.ok) << plain.error;
  m.tracks[1].base_offset = 0xFFFFFFFBu - plain.tracks[1].samples[6].offset;
  Bytes file = test::BuildSyntheticMp4(m);
  const uint64_t file_size = 0x100001000ull;
  StoreBE64(&file[OffsetOf(file, "mdat") - 8], file_size - (OffsetOf(file, "mdat") - 16));

  const MappedMovie src = MapMp4Samples(file);
  ASSERT_TRUE(src.ok) << src.error;
  CMp4File mp4(CMp4File::kMaxHeadBytes, kChunk);
  mp4.SetFileSize(file_size);
  ChunkStore store(file, file_size);
  ASSERT_EQ(mp4.Seek(10, store.Reader()), Mp4SeekResult::kResolved); // small track: S = 1, m = 1
  Bytes head;
  mp4.WriteHead(&head);
  EXPECT_EQ(mp4.SourceStart(), src.tracks[0].samples[1].offset);
  EXPECT_EQ(mp4.SourceEnd(), file_size);
  EXPECT_EQ(mp4.TotalLength(), head.size() + file_size - mp4.SourceStart());
  ASSERT_GT(head.size(), mp4.SourceStart()); // the offsets move up
  EXPECT_EQ(U32At(head, head.size() - 16), 1u);
  EXPECT_EQ(LoadBE64(&head[head.size() - 8]), file_size - mp4.SourceStart() + 16);

  const MappedMovie out = MapMp4Samples(head);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(test::FindMp4Atoms(head, "moov/trak/mdia/minf/stbl/stco").size(), 1u);
  EXPECT_EQ(test::FindMp4Atoms(head, "moov/trak/mdia/minf/stbl/co64").size(), 1u);
  const uint64_t shift = head.size() - mp4.SourceStart();
  for (size_t t = 0; t < 2; ++t) {
    const auto& o = out.tracks[t].samples;
    const auto& s = src.tracks[t].samples;
    ASSERT_EQ(o.size() + (t == 0 ? 1 : 0), s.size());
    for (size_t k = 0; k < o.size(); ++k)
      EXPECT_EQ(o[k].offset, s[k + (t == 0 ? 1 : 0)].offset + shift) << t << "/" << k;
  }
}

} // namespace
} // namespace vod
