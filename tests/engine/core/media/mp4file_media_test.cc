// MP4 seek answers checked with the real player tools: files made by ffmpeg,
// answers read by ffprobe and decoded by ffmpeg, and compared side by side
// with what nginx's mp4 module answers for the same start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/media/mp4file.h"
#include "engine/wire/fileid.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/media/mediaprobe.h"
#include "tests/support/media/mp4testfile.h"
#include "tests/support/media/nginxserver.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the engine would send for `start_ms`: the head and the source range.
std::string OurAnswer(const Bytes& file, uint32_t start_ms, CMp4File* mp4) {
  mp4->SetFileSize(file.size());
  mp4->Seek(start_ms, [&](ChunkIndex c) -> std::optional<std::span<const uint8_t>> {
    const uint64_t begin = uint64_t{c - 1} * kHttpChunkSize;
    if (begin >= file.size())
      return std::nullopt;
    return std::span<const uint8_t>(file).subspan(
        begin, std::min<uint64_t>(kHttpChunkSize, file.size() - begin));
  });
  Bytes head;
  mp4->WriteHead(&head);
  std::string answer(head.begin(), head.end());
  answer.append(reinterpret_cast<const char*>(file.data()) + mp4->SourceStart(),
                mp4->SourceEnd() - mp4->SourceStart());
  return answer;
}

// First sample of each track playing at `ms`, from an independent reading
// (at the effective start, the video's first one is its sync sample).
std::vector<size_t> StartSamples(const Bytes& file, uint32_t ms) {
  const test::MappedMovie movie = test::MapMp4Samples(file);
  std::vector<size_t> starts;
  for (const auto& t : movie.tracks) {
    const uint64_t target = uint64_t{t.timescale} * ms / 1000;
    size_t s = 0;
    while (s < t.samples.size() && t.samples[s].dts + t.samples[s].duration <= target)
      ++s;
    starts.push_back(s);
  }
  return starts;
}

class Mp4MediaTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::MediaMaker::Available())
      GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }

  std::string Make(test::MediaKind kind, const std::string& name) {
    test::MediaMaker maker(dir_.path());
    const std::string path = maker.Make(kind, name);
    EXPECT_FALSE(path.empty()) << maker.last_error();
    return path;
  }

  std::string Save(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.path() + "/" + name;
    WriteFile(path, bytes);
    return path;
  }

  test::TempDir dir_;
};

// ffprobe accepts the answer, ffmpeg decodes it without a single error, the
// duration is the source's less the cut (within a frame), and each stream
// holds the source's packets less those before the cut. The cut is at the
// keyframe at or before the start (one a second): 3.9 s and 10 s (past the
// end) start at the last one, 3.0 s.
TEST_F(Mp4MediaTest, AnswersPlayWithTheDurationReducedByTheStart) {
  const struct {
    test::MediaKind kind;
    const char* name;
  } files[] = {{test::MediaKind::kMp4MoovFirst, "h264aac.mp4"},
               {test::MediaKind::kMp4MoovLast, "late.mp4"},
               {test::MediaKind::kMovPcm, "h264pcm.mov"}};
  const uint32_t starts[] = {1000, 1500, 2520, 3900, 10000};
  constexpr double kFrame = 0.040;
  for (const auto& f : files) {
    const std::string path = Make(f.kind, f.name);
    ASSERT_FALSE(path.empty());
    const Bytes file = ReadFile(path);
    const test::ProbeResult source = test::MediaProbe::Probe(path);
    ASSERT_TRUE(source.ok) << source.error;
    for (uint32_t start : starts) {
      SCOPED_TRACE(std::string(f.name) + " start " + std::to_string(start));
      CMp4File mp4;
      const std::string answer = OurAnswer(file, start, &mp4);
      ASSERT_TRUE(mp4.resolved());
      const std::string out = Save("answer.mp4", answer);
      const test::ProbeResult probe = test::MediaProbe::Probe(out);
      ASSERT_TRUE(probe.ok) << probe.error;
      std::string log;
      EXPECT_TRUE(test::MediaProbe::Decodes(out, &log)) << log;
      EXPECT_EQ(log, "");
      EXPECT_EQ(mp4.EffectiveSeekMs(), std::min(start, 3000u) / 1000 * 1000);
      const double cut = mp4.EffectiveSeekMs() / 1000.0;
      EXPECT_NEAR(probe.duration, source.duration - cut, kFrame);
      const std::vector<size_t> skipped = StartSamples(file, mp4.EffectiveSeekMs());
      ASSERT_EQ(probe.streams.size(), source.streams.size());
      for (size_t i = 0; i < probe.streams.size(); ++i) {
        // The demuxer hands PCM out in blocks, not samples; the PCM test
        // checks that track byte by byte instead.
        if (probe.streams[i].codec_name.rfind("pcm_", 0) == 0)
          continue;
        EXPECT_EQ(probe.streams[i].packets,
                  source.streams[i].packets - static_cast<int64_t>(skipped[i]))
            << probe.streams[i].codec_type;
      }
    }
  }
}

// A constant-size PCM track: the answer's audio is the source's audio from
// the cut on, bit for bit.
TEST_F(Mp4MediaTest, PcmAnswerStartsAtTheExactSample) {
  const std::string path = Make(test::MediaKind::kMovPcm, "pcm.mov");
  ASSERT_FALSE(path.empty());
  const Bytes file = ReadFile(path);
  std::string source_pcm;
  ASSERT_TRUE(test::MediaProbe::DecodeAudioPcm(path, &source_pcm));
  for (uint32_t start : {1000u, 1337u, 2999u}) {
    CMp4File mp4;
    const std::string out = Save("pcm-answer.mov", OurAnswer(file, start, &mp4));
    ASSERT_TRUE(mp4.resolved());
    std::string pcm;
    ASSERT_TRUE(test::MediaProbe::DecodeAudioPcm(out, &pcm));
    const size_t skipped_bytes = StartSamples(file, mp4.EffectiveSeekMs())[1] * 2; // mono s16
    ASSERT_EQ(pcm.size(), source_pcm.size() - skipped_bytes) << start;
    EXPECT_TRUE(pcm == source_pcm.substr(skipped_bytes)) << start;
  }
}

struct Row {
  std::string file;
  std::string start;
  std::string ours;
  std::string nginx;
};

std::string Describe(const test::ProbeResult& p, int status) {
  std::ostringstream s;
  if (status != 200) {
    s << "HTTP " << status;
    return s.str();
  }
  if (!p.ok)
    return "unplayable";
  s << std::fixed << std::setprecision(3) << p.duration << " s";
  for (const auto& st : p.streams)
    s << ", " << st.codec_type << " " << st.packets;
  return s.str();
}

// The same starts asked of nginx's mp4 module, side by side. Ours must always
// play; nginx's results are reported (it answers a start past the end with
// 500 and misplaces the first samples of a constant-size track).
TEST_F(Mp4MediaTest, SideBySideWithNginx) {
  if (!test::NginxServer::Available())
    GTEST_SKIP() << "nginx with the mp4 module not installed";
  const std::string files[] = {Make(test::MediaKind::kMp4MoovFirst, "a.mp4"),
                               Make(test::MediaKind::kMovPcm, "p.mov")};
  test::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(dir_.path(), &error)) << error;
  const char* starts[] = {"1.0", "1.5", "2.52", "3.9", "10"};
  std::vector<Row> rows;
  for (const std::string& path : files) {
    ASSERT_FALSE(path.empty());
    const std::string name = path.substr(path.rfind('/') + 1);
    const Bytes file = ReadFile(path);
    std::string source_pcm;
    const bool pcm = name == "p.mov" && test::MediaProbe::DecodeAudioPcm(path, &source_pcm);
    for (const char* start : starts) {
      const auto ms = static_cast<uint32_t>(std::lround(std::stod(start) * 1000));
      CMp4File mp4;
      const std::string ours_path = Save("ours-" + name, OurAnswer(file, ms, &mp4));
      const test::ProbeResult ours = test::MediaProbe::Probe(ours_path);
      EXPECT_TRUE(ours.ok) << name << " " << start << ": " << ours.error;
      std::string log;
      EXPECT_TRUE(test::MediaProbe::Decodes(ours_path, &log)) << name << " " << start << log;

      test::NginxServer::Response r;
      ASSERT_TRUE(nginx.Get("/" + name + "?start=" + start, &r));
      const std::string theirs_path = Save("nginx-" + name, r.body);
      const test::ProbeResult theirs =
          r.status == 200 ? test::MediaProbe::Probe(theirs_path) : test::ProbeResult{};
      Row row{name, start, Describe(ours, 200), Describe(theirs, r.status)};
      if (pcm) {
        const size_t skip = StartSamples(file, mp4.EffectiveSeekMs())[1] * 2;
        std::string a, b;
        test::MediaProbe::DecodeAudioPcm(ours_path, &a);
        row.ours += a == source_pcm.substr(skip) ? ", pcm exact" : ", pcm WRONG";
        EXPECT_EQ(a, source_pcm.substr(skip)) << start;
        if (r.status == 200 && test::MediaProbe::DecodeAudioPcm(theirs_path, &b)) {
          const size_t nginx_skip = source_pcm.size() - std::min(b.size(), source_pcm.size());
          row.nginx += b == source_pcm.substr(nginx_skip) ? ", pcm exact" : ", pcm wrong";
        }
      }
      rows.push_back(row);
    }
  }
  std::ostringstream table;
  table << "\nstart requests, our answer vs nginx mp4 module (duration, packets per stream)\n";
  for (const auto& r : rows) {
    table << std::left << std::setw(7) << r.file << std::setw(6) << r.start
          << "| ours: " << std::setw(48) << r.ours << "| nginx: " << r.nginx << "\n";
  }
  std::cout << table.str();
  RecordProperty("comparison", table.str());
}

} // namespace
} // namespace vod
