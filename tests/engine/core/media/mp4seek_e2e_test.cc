// MP4 "start=" seeks through a running engine (vodrun with libvod.so) with a
// private nginx as the origin, over every kind of file a course site holds:
// index first, index last (no faststart), B-frames, constant-size audio
// alone, and a two-hour lecture whose index is larger than 3 MiB and lies at
// the end. Each answer is checked with ffprobe and ffmpeg: status, duration
// (the source's less the cut at the keyframe at or before the start), picture
// and sound starting together, and not one decode error. FLV byte starts
// follow the same keyframe rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/media/flvheader.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/media/mediaprobe.h"
#include "tests/support/media/nginxserver.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/media/vodengine.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"

namespace vod {
namespace {

using test::ReadFile;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Times of the video keyframes, from ffprobe (an oracle independent of the
// engine's own reading of the tables).
std::vector<double> KeyframeTimes(const std::string& path) {
  const auto r =
      test::RunSubprocess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame",
                           "nokey", "-show_entries", "frame=pts_time", "-of", "csv=p=0", path});
  std::vector<double> times;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty())
      times.push_back(std::strtod(line.c_str(), nullptr));
  }
  return times;
}

// ffmpeg's error lines when decoding every stream (the first `seconds` only
// when given: a lecture's answer is read in part).
std::string DecodeErrors(const std::string& path, double seconds = 0) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", path};
  if (seconds > 0) {
    argv.push_back("-t");
    argv.push_back(std::to_string(seconds));
  }
  argv.insert(argv.end(), {"-f", "null", "-"});
  const auto r = test::RunSubprocess(argv);
  return r.ok() ? r.err : "ffmpeg failed: " + r.err;
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text)
    n += c == '\n';
  return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

struct Kind {
  std::string name;
  std::string file; // name on the origin
  bool lecture = false;
};

// What the source is, read once per file.
struct Source {
  test::ProbeResult probe;
  std::vector<double> keyframes; // empty without video
  std::string bytes;
};

struct Row {
  std::string kind;
  std::string start;
  int status = 0;
  double duration = -1;
  double expected = -1;
  size_t errors = 0;
  double av_offset = 0; // video start - audio start, less the source's
};

class Mp4SeekE2ETest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test::NginxServer::Available() || !test::MediaMaker::Available())
      return;
    dir_ = new test::TempDir();
    test::MediaMaker maker(dir_->path());
    test::MediaOptions plain;
    plain.seconds = 8;
    plain.b_frames = false;
    test::MediaOptions bframes = plain;
    bframes.b_frames = true;
    test::MediaOptions lecture_clip;
    lecture_clip.seconds = 10;
    lecture_clip.width = 64;
    lecture_clip.height = 48;
    lecture_clip.gop = 50;
    lecture_clip.tiny = true;
    bool ok = !maker.Make(test::MediaKind::kMp4MoovFirst, "first.mp4", plain).empty() &&
              !maker.Make(test::MediaKind::kMp4MoovLast, "last.mp4", plain).empty() &&
              !maker.Make(test::MediaKind::kMp4MoovFirst, "bframes.mp4", bframes).empty() &&
              !maker.Make(test::MediaKind::kMovPcmAudio, "pcm.mp4", plain).empty();
    const std::string clip = maker.Make(test::MediaKind::kMp4MoovLast, "clip.mp4", lecture_clip);
    // 720 x 10 s: two hours, index (about 5 MB) after the media.
    ok = ok && !clip.empty() && !maker.Loop(clip, 720, "lecture.mp4", false).empty();
    if (!ok) {
      std::cerr << maker.last_error();
      return;
    }
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!ready_)
      GTEST_SKIP() << "nginx or ffmpeg missing (or the media could not be made)";
    std::string error;
    ASSERT_TRUE(nginx_.Start(dir_->path(), &error)) << error;
    engine_ = std::make_unique<test::VodEngine>(VODRUN_PATH, work_.path());
    ASSERT_TRUE(engine_->Start()) << engine_->Log();
  }

  // Asks the engine for `file` from `start` and checks the answer; a
  // lecture's answer is read up to where the engine's pacing holds it.
  Row Check(const Kind& kind, const Source& source, const std::string& start) {
    Row row{kind.name, start};
    SCOPED_TRACE(kind.name + " start=" + start);
    const test::ProbeResult& src = source.probe;
    test::NginxServer::Response r;
    const auto timeout = std::chrono::seconds(kind.lecture ? 2 : 60);
    EXPECT_TRUE(test::LoopbackGet(
        engine_->http_port(),
        engine_->PlayerPath("/" + kind.file, nginx_.port(), start == "0" ? "" : "&start=" + start),
        &r, std::numeric_limits<size_t>::max(), timeout));
    row.status = r.status;
    EXPECT_EQ(r.status, 200);
    const std::string& whole = source.bytes;
    if (start == "0") { // no seek: the file as it is
      EXPECT_TRUE(whole.compare(0, r.body.size(), r.body) == 0);
      if (!kind.lecture) {
        EXPECT_EQ(r.body.size(), whole.size());
      }
      row.expected = row.duration = src.duration;
      return row;
    }
    const std::string out = work_.path() + "/answer.mp4";
    WriteFile(out, r.body);
    if (!kind.lecture) {
      EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    }
    const test::ProbeResult probe = test::MediaProbe::Probe(out);
    EXPECT_TRUE(probe.ok) << probe.error;
    row.duration = probe.duration;
    // The cut: the keyframe at or before the start (or the last one); sound
    // alone is cut at its sample, and past its end at its last one.
    const double asked = std::strtod(start.c_str(), nullptr);
    double cut = std::min(asked, src.duration - 0.001);
    if (src.Stream("video") != nullptr) {
      const std::vector<double>& keys = source.keyframes;
      EXPECT_FALSE(keys.empty());
      cut = keys.empty() ? 0 : keys.front();
      for (double k : keys) {
        if (k <= asked + 1e-6)
          cut = k;
      }
    }
    row.expected = src.duration - cut;
    EXPECT_NEAR(row.duration, row.expected, kind.lecture ? 0.1 : 0.05);
    const std::string errors = DecodeErrors(out, kind.lecture ? 5 : 0);
    row.errors = Lines(errors);
    EXPECT_EQ(errors, "");
    const test::ProbedStream* v = probe.Stream("video");
    const test::ProbedStream* a = probe.Stream("audio");
    if (v != nullptr && a != nullptr) {
      row.av_offset = (v->start_time - a->start_time) -
                      (src.Stream("video")->start_time - src.Stream("audio")->start_time);
      // Within one AAC frame: sound starts at the frame playing at the cut.
      EXPECT_LE(std::fabs(row.av_offset), 0.024);
    }
    return row;
  }

  static test::TempDir* dir_;
  static bool ready_;
  test::TempDir work_;
  test::NginxServer nginx_;
  std::unique_ptr<test::VodEngine> engine_;
};

test::TempDir* Mp4SeekE2ETest::dir_ = nullptr;
bool Mp4SeekE2ETest::ready_ = false;

std::string Seconds(double s) {
  std::ostringstream t;
  t << std::fixed << std::setprecision(2) << s;
  return t.str();
}

// File kinds x starts: mid-GOP, near the end, at the end, past it, and 0.
// The first start of each file finds its head at the origin (cold), the
// others in the engine's cache.
TEST_F(Mp4SeekE2ETest, EveryKindAndStartPlaysFromItsFirstFrame) {
  const Kind kinds[] = {{"index first", "first.mp4"},
                        {"index last", "last.mp4"},
                        {"B-frames", "bframes.mp4"},
                        {"constant-size audio", "pcm.mp4"},
                        {"2-hour lecture", "lecture.mp4", true}};
  std::vector<Row> rows;
  for (const Kind& kind : kinds) {
    const std::string path = dir_->path() + "/" + kind.file;
    Source source{test::MediaProbe::Probe(path), {}, ReadFile(path)};
    ASSERT_TRUE(source.probe.ok) << source.probe.error;
    if (source.probe.Stream("video") != nullptr)
      source.keyframes = KeyframeTimes(path);
    const double d = source.probe.duration;
    const std::string starts[] = {
        "2.5", kind.lecture ? "3601.3" : "4.5", Seconds(d - 0.3), Seconds(d), Seconds(d + 100),
        "0"};
    for (const std::string& start : starts)
      rows.push_back(Check(kind, source, start));
  }
  std::ostringstream table;
  table << "\nMP4 seeks through the engine (nginx origin): status, duration, decode errors\n"
        << std::left << std::setw(22) << "kind" << std::setw(9) << "start" << std::setw(7)
        << "status" << std::setw(12) << "duration" << std::setw(12) << "expected" << std::setw(8)
        << "errors"
        << "a/v offset\n";
  for (const Row& r : rows) {
    table << std::left << std::setw(22) << r.kind << std::setw(9) << r.start << std::setw(7)
          << r.status << std::setw(12) << Seconds(r.duration) << std::setw(12)
          << Seconds(r.expected) << std::setw(8) << r.errors << Seconds(r.av_offset) << "\n";
  }
  std::cout << table.str();
  RecordProperty("table", table.str());
}

// FLV starts are byte offsets: one between keyframes, or past the end, is
// answered from the keyframe at or before it (the file's index), so the
// answer is the file's head and then whole tags from a keyframe on.
TEST_F(Mp4SeekE2ETest, FlvStartSnapsToTheKeyframeAtOrBeforeIt) {
  test::MediaMaker maker(work_.path());
  test::MediaOptions options;
  options.seconds = 8;
  const std::string path = maker.Make(test::MediaKind::kFlvKeyframes, "k.flv", options);
  ASSERT_FALSE(path.empty()) << maker.last_error();
  std::string error;
  test::NginxServer origin;
  ASSERT_TRUE(origin.Start(work_.path(), &error)) << error;
  const std::string file = ReadFile(path);
  CFlvHeader flv;
  flv.SetChunk({reinterpret_cast<const uint8_t*>(file.data()),
                std::min<size_t>(file.size(), CFlvHeader::kMaxHeldBytes)});
  flv.Parse();
  const std::vector<double>& positions = flv.metadata().filepositions;
  ASSERT_GE(positions.size(), 4u);
  const auto key = static_cast<uint64_t>(positions[2]);
  const auto last = static_cast<uint64_t>(positions.back());
  const struct {
    uint64_t start;
    uint64_t from;
  } cases[] = {{key, key}, {key + 100, key}, {file.size() + 5000, last}};
  for (const auto& c : cases) {
    test::NginxServer::Response r;
    ASSERT_TRUE(test::LoopbackGet(
        engine_->http_port(),
        engine_->PlayerPath("/k.flv", origin.port(), "&start=" + std::to_string(c.start)), &r));
    EXPECT_EQ(r.status, 200) << c.start;
    ASSERT_EQ(r.body.size(), 13 + file.size() - c.from) << c.start;
    EXPECT_EQ(r.body.substr(0, 13), file.substr(0, 13));
    EXPECT_TRUE(r.body.substr(13) == file.substr(c.from)) << c.start;
    const std::string out = work_.path() + "/answer.flv";
    WriteFile(out, r.body);
    EXPECT_EQ(DecodeErrors(out), "") << c.start;
  }
}

} // namespace
} // namespace vod
