// Seek rewriting on MP4 files made in memory: every answer is read back
// sample by sample (by an independent reader) and compared with its source.
#include "engine/core/media/mp4file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
using test::SyntheticMovie;
using test::SyntheticTrack;

// 25 frames per second at 12800, a sync sample every `gop`, composition
// offsets as B-frames give them.
SyntheticTrack Video(uint32_t frames, std::vector<uint32_t> pattern, uint32_t gop = 10) {
  SyntheticTrack t;
  t.video = true;
  t.timescale = 12800;
  t.delta = 512;
  t.has_stss = true;
  for (uint32_t i = 0; i < frames; ++i) {
    t.sizes.push_back(i % gop == 0 ? 900 + i : 100 + (i * 37) % 50);
    t.cts.push_back(i % 3 == 0 ? 1024 : (i % 3 == 1 ? 0 : 512));
    if (i % gop == 0)
      t.sync.push_back(i + 1);
  }
  t.chunk_pattern = std::move(pattern);
  return t;
}

// AAC-like: 1024 samples per frame at 44100.
SyntheticTrack Audio(uint32_t frames, std::vector<uint32_t> pattern) {
  SyntheticTrack t;
  t.video = false;
  t.timescale = 44100;
  t.delta = 1024;
  for (uint32_t i = 0; i < frames; ++i)
    t.sizes.push_back(200 + i % 13);
  t.chunk_pattern = std::move(pattern);
  return t;
}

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

Mp4SeekResult SeekWhole(const Bytes& file, uint32_t ms, CMp4File* mp4) {
  mp4->SetFileSize(file.size());
  mp4->AddData(file);
  uint64_t needed = 0;
  return mp4->Seek(ms, &needed);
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

// Checks that `answer` holds, for every track, exactly the source samples
// from the first one playing at the effective start on: same bytes, sizes,
// durations, composition offsets and sync flags, decode times moved to 0.
void ExpectFaithfulCut(const Bytes& source, const CMp4File& mp4, const std::string& what) {
  SCOPED_TRACE(what);
  const MappedMovie src = MapMp4Samples(source);
  ASSERT_TRUE(src.ok) << src.error;
  const Bytes answer = Answer(mp4, source);
  EXPECT_EQ(answer.size(), mp4.TotalLength());
  EXPECT_EQ(mp4.HeadLength() + mp4.SourceEnd() - mp4.SourceStart(), mp4.TotalLength());
  const MappedMovie out = MapMp4Samples(answer);
  ASSERT_TRUE(out.ok) << out.error;
  ASSERT_EQ(out.tracks.size(), src.tracks.size());
  const uint32_t ms = mp4.EffectiveSeekMs();
  EXPECT_EQ(out.duration, SaturatingSub(src.duration, uint64_t{src.timescale} * ms / 1000));
  for (size_t t = 0; t < src.tracks.size(); ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    const auto& s = src.tracks[t];
    const auto& o = out.tracks[t];
    const uint64_t target = uint64_t{s.timescale} * ms / 1000;
    size_t start = 0;
    while (start < s.samples.size() && s.samples[start].dts + s.samples[start].duration <= target)
      ++start;
    ASSERT_EQ(o.samples.size(), s.samples.size() - start);
    EXPECT_EQ(o.has_stss, s.has_stss);
    EXPECT_EQ(o.mdhd_duration, SaturatingSub(s.mdhd_duration, uint64_t{s.timescale} * ms / 1000));
    EXPECT_EQ(o.tkhd_duration, SaturatingSub(s.tkhd_duration, uint64_t{src.timescale} * ms / 1000));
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

struct MovieCase {
  const char* name;
  SyntheticMovie movie;
};

std::vector<MovieCase> Movies() {
  std::vector<MovieCase> cases;
  cases.push_back({"video 1/chunk, audio 3/chunk", Movie({Video(100, {1}), Audio(172, {3})})});
  cases.push_back(
      {"changing chunk sizes", Movie({Video(100, {2, 3, 1, 4}), Audio(172, {5, 5, 2})})});
  cases.push_back({"constant-size pcm", Movie({Video(100, {5}), Pcm(32000, 800)})});
  SyntheticMovie wide = Movie({Video(60, {4}), Audio(100, {7})});
  wide.mvhd_version1 = true;
  for (auto& t : wide.tracks) {
    t.co64 = true;
    t.version1 = true;
  }
  cases.push_back({"co64 and version 1 headers", wide});
  SyntheticMovie padded = Movie({Video(50, {6})});
  padded.free_before_moov = 100;
  padded.large_mdat = true;
  cases.push_back({"free atom, 64-bit mdat header", padded});
  cases.push_back({"audio only", Movie({Audio(200, {4, 1})})});
  SyntheticTrack all_sync = Video(75, {3});
  all_sync.has_stss = false;
  all_sync.cts.clear();
  cases.push_back({"video without stss", Movie({all_sync, Pcm(24000, 1000)})});
  return cases;
}

TEST(Mp4FileTest, AnswersHoldExactlyTheSamplesFromTheStart) {
  const uint32_t starts[] = {0,    1,    19,   333,  1000,  1230,       2020,
                             2999, 3990, 3999, 4000, 60000, 4294967295u};
  for (const auto& c : Movies()) {
    const Bytes file = test::BuildSyntheticMp4(c.movie);
    for (uint32_t ms : starts) {
      CMp4File mp4;
      ASSERT_EQ(SeekWhole(file, ms, &mp4), Mp4SeekResult::kResolved) << c.name << " @" << ms;
      EXPECT_LE(mp4.EffectiveSeekMs(), ms);
      ExpectFaithfulCut(file, mp4, std::string(c.name) + " @" + std::to_string(ms));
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
    SyntheticTrack video = Video(40, c.pattern);
    video.cts.clear();
    video.has_stss = false; // every sample a sync sample: no clamp
    const Bytes file = test::BuildSyntheticMp4(Movie({video}));
    CMp4File mp4;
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
    ExpectFaithfulCut(file, mp4, c.name);
  }
}

// Sync sample S + 1 becomes sample 1; those up to S are gone.
TEST(Mp4FileTest, SyncSamplesRenumbered) {
  SyntheticTrack video = Video(40, {1}, 10); // sync samples 1, 11, 21, 31
  const Bytes file = test::BuildSyntheticMp4(Movie({video}));
  CMp4File mp4;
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

// A start at or past the last keyframe starts at the last keyframe, so the
// answer still has a picture to show; without video, at the last sample of
// the shortest track.
TEST(Mp4FileTest, StartPastTheLastSyncSampleIsClamped) {
  const struct {
    const char* name;
    SyntheticMovie movie;
    uint32_t start;
    uint32_t effective;
  } cases[] = {
      // Sync samples at frames 0, 10, ..., 90 (3.6 s); 100 frames = 4 s.
      {"inside the last GOP", Movie({Video(100, {1}), Audio(172, {3})}), 3700, 3600},
      {"past the end", Movie({Video(100, {1}), Audio(172, {3})}), 9000, 3600},
      {"exactly the end", Movie({Video(100, {1}), Audio(172, {3})}), 4000, 3600},
      {"before the last GOP", Movie({Video(100, {1}), Audio(172, {3})}), 3500, 3500},
      // Audio: 100 frames of 1024 at 44100 = 2.3219 s; last sample at 2.2987 s.
      {"audio only", Movie({Audio(100, {4})}), 5000, 2299},
  };
  for (const auto& c : cases) {
    const Bytes file = test::BuildSyntheticMp4(c.movie);
    CMp4File mp4;
    ASSERT_EQ(SeekWhole(file, c.start, &mp4), Mp4SeekResult::kResolved) << c.name;
    EXPECT_EQ(mp4.EffectiveSeekMs(), c.effective) << c.name;
    const MappedMovie out = MapMp4Samples(Answer(mp4, file));
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
    ASSERT_FALSE(out.tracks[0].samples.empty()) << c.name;
    if (c.effective < c.start) {
      EXPECT_TRUE(out.tracks[0].samples[0].sync) << c.name;
    }
    ExpectFaithfulCut(file, mp4, c.name);
  }
}

// An audio track that ends before the video's last keyframe is kept empty.
TEST(Mp4FileTest, TrackEndingBeforeTheStartIsEmpty) {
  const Bytes file = test::BuildSyntheticMp4(Movie({Video(100, {1}), Audio(50, {3})}));
  CMp4File mp4;
  ASSERT_EQ(SeekWhole(file, 3000, &mp4), Mp4SeekResult::kResolved);
  const MappedMovie out = MapMp4Samples(Answer(mp4, file));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.tracks[0].samples.size(), 25u);
  EXPECT_TRUE(out.tracks[1].samples.empty());
  ExpectFaithfulCut(file, mp4, "short audio");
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
    SyntheticTrack t = Audio(c.frames, {10});
    t.timescale = 1000;
    t.delta = 40;
    SyntheticMovie m = Movie({t});
    m.timescale = c.timescale;
    const Bytes file = test::BuildSyntheticMp4(m);
    CMp4File mp4;
    mp4.AddData(file);
    mp4.SetFileSize(c.file_size);
    uint64_t needed = 0;
    mp4.Seek(0, &needed);
    EXPECT_EQ(mp4.ByteRate(), c.rate) << c.file_size << " / " << c.frames;
  }
  CMp4File empty;
  EXPECT_EQ(empty.ByteRate(), 0u);
}

TEST(Mp4FileTest, MoovAfterMdatServesTheWholeFile) {
  SyntheticMovie m = Movie({Video(50, {2}), Audio(80, {4})});
  m.moov_last = true;
  const Bytes file = test::BuildSyntheticMp4(m);
  CMp4File mp4;
  EXPECT_EQ(SeekWhole(file, 1000, &mp4), Mp4SeekResult::kNoMoov);
  EXPECT_FALSE(mp4.resolved());
  EXPECT_TRUE(mp4.IsReady());
  EXPECT_EQ(mp4.SourceStart(), 0u);
  EXPECT_EQ(mp4.SourceEnd(), file.size());
  EXPECT_EQ(mp4.TotalLength(), file.size());
  EXPECT_EQ(mp4.HeadLength(), 0u);
  Bytes head;
  mp4.WriteHead(&head);
  EXPECT_TRUE(head.empty());
  EXPECT_EQ(Answer(mp4, file), file);

  // Known as soon as the mdat header shows: no waiting for more bytes.
  CMp4File early;
  early.SetFileSize(file.size());
  early.AddData(std::span<const uint8_t>(file.data(), 64));
  uint64_t needed = 0;
  EXPECT_FALSE(early.IsReady());
  EXPECT_EQ(early.Seek(1000, &needed), Mp4SeekResult::kNoMoov);
  EXPECT_TRUE(early.IsReady());
}

// Fed as a session feeds it: only the bytes asked for. Each answer asks for
// exactly what the next atom needs, so the head resolves once ftyp, moov and
// the mdat header are in, and not one byte later.
TEST(Mp4FileTest, AsksForExactlyTheMissingBytes) {
  SyntheticMovie m = Movie({Video(100, {2}), Audio(172, {3})});
  m.large_mdat = true;
  m.free_before_moov = 20;
  const Bytes file = test::BuildSyntheticMp4(m);
  const auto moov = test::FindMp4Atoms(file, "moov");
  ASSERT_EQ(moov.size(), 1u);
  const size_t head_end = static_cast<size_t>(moov[0].data() + moov[0].size() - file.data()) + 16;

  CMp4File whole;
  ASSERT_EQ(SeekWhole(file, 1500, &whole), Mp4SeekResult::kResolved);
  Bytes expected;
  whole.WriteHead(&expected);

  CMp4File mp4;
  mp4.SetFileSize(file.size());
  uint64_t needed = 0;
  EXPECT_EQ(mp4.Seek(1500, &needed), Mp4SeekResult::kNoData);
  size_t fed = 1;
  mp4.AddData(std::span<const uint8_t>(file.data(), fed));
  Mp4SeekResult r;
  int rounds = 0;
  while ((r = mp4.Seek(1500, &needed)) == Mp4SeekResult::kNeedMore) {
    ASSERT_GT(needed, 0u);
    ASSERT_LE(fed + needed, head_end);
    mp4.AddData(std::span<const uint8_t>(file.data() + fed, needed));
    fed += needed;
    ASSERT_LT(++rounds, 20);
  }
  EXPECT_EQ(r, Mp4SeekResult::kResolved);
  EXPECT_EQ(fed, head_end);
  Bytes head;
  mp4.WriteHead(&head);
  EXPECT_EQ(head, expected);
  EXPECT_EQ(mp4.HeaderBytes(), head_end - 16);
}

// Everything before "mdat" must end within the head limit: at the limit the
// seek resolves, one byte past it is never waited for.
TEST(Mp4FileTest, HeadLimit) {
  SyntheticMovie m = Movie({Video(30, {2})});
  const Bytes probe = test::BuildSyntheticMp4(m);
  const auto moov = test::FindMp4Atoms(probe, "moov");
  const uint64_t before_moov = static_cast<uint64_t>(moov[0].data() - probe.data()) - 8;
  for (uint64_t extra : {0, 1}) {
    m.free_before_moov = CMp4File::kMaxHeadBytes - before_moov - (moov[0].size() + 8) + extra;
    const Bytes file = test::BuildSyntheticMp4(m);
    // Buffered up to the moov header: the moov's end is known, not its bytes.
    const size_t moov_header_end = before_moov + m.free_before_moov + 8;
    CMp4File mp4;
    mp4.SetFileSize(file.size());
    mp4.AddData(std::span<const uint8_t>(file.data(), moov_header_end));
    uint64_t needed = 0;
    const Mp4SeekResult partial = mp4.Seek(500, &needed);
    if (extra == 0) {
      EXPECT_EQ(partial, Mp4SeekResult::kNeedMore);
      EXPECT_EQ(needed, CMp4File::kMaxHeadBytes - moov_header_end);
    } else {
      EXPECT_EQ(partial, Mp4SeekResult::kNoMoov);
    }
    CMp4File all;
    EXPECT_EQ(SeekWhole(file, 500, &all),
              extra == 0 ? Mp4SeekResult::kResolved : Mp4SeekResult::kNoMoov);
  }
}

TEST(Mp4FileTest, IsReadyWhenMoreCannotHelp) {
  const struct {
    uint64_t file_size;
    size_t buffered;
    bool ready;
  } cases[] = {
      {100 << 20, CMp4File::kMaxHeadBytes, false},
      {100 << 20, CMp4File::kMaxHeadBytes + 1, true},
      {5000, 4999, false},
      {5000, 5000, true},
      {0, 5000, false},
      {CMp4File::kWholeFileLimit, 5000, false},
  };
  for (const auto& c : cases) {
    CMp4File mp4;
    mp4.SetFileSize(c.file_size);
    mp4.AddData(Bytes(c.buffered, 0));
    EXPECT_EQ(mp4.IsReady(), c.ready) << c.file_size << "/" << c.buffered;
  }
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
  const Bytes good = test::BuildSyntheticMp4(Movie({Video(60, {3, 2})}));
  for (const auto& c : cases) {
    Bytes file = good;
    c.corrupt(&file);
    CMp4File mp4;
    EXPECT_EQ(SeekWhole(file, 1000, &mp4), Mp4SeekResult::kNoMoov) << c.name;
    EXPECT_EQ(mp4.SourceStart(), 0u) << c.name;
    EXPECT_EQ(mp4.TotalLength(), file.size()) << c.name;
  }
}

TEST(Mp4FileTest, TrackLimit) {
  for (size_t tracks : {kMaxMp4Tracks, kMaxMp4Tracks + 1}) {
    SyntheticMovie m;
    for (size_t i = 0; i < tracks; ++i)
      m.tracks.push_back(Audio(3, {1}));
    const Bytes file = test::BuildSyntheticMp4(m);
    CMp4File mp4;
    EXPECT_EQ(SeekWhole(file, 30, &mp4),
              tracks == kMaxMp4Tracks ? Mp4SeekResult::kResolved : Mp4SeekResult::kNoMoov)
        << tracks;
  }
}

// An "mdat" whose size field is 0 runs to the end of the file, which must
// then be known.
TEST(Mp4FileTest, MdatToTheEndOfTheFile) {
  Bytes file = test::BuildSyntheticMp4(Movie({Video(30, {2})}));
  const size_t mdat = OffsetOf(file, "mdat") - 8;
  StoreBE32(&file[mdat], 0);
  for (bool size_known : {true, false}) {
    CMp4File mp4;
    mp4.AddData(file);
    mp4.SetFileSize(size_known ? file.size() : 0);
    uint64_t needed = 0;
    EXPECT_EQ(mp4.Seek(400, &needed),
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
  SyntheticTrack small = Audio(40, {4});
  small.timescale = 1000;
  small.delta = 10;
  small.sizes.assign(40, 1); // skipping one sample skips one byte
  SyntheticTrack far = Audio(8, {2});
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
  CMp4File mp4;
  mp4.SetFileSize(file_size);
  mp4.AddData(file);
  uint64_t needed = 0;
  ASSERT_EQ(mp4.Seek(10, &needed), Mp4SeekResult::kResolved); // small track: S = 1, m = 1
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
