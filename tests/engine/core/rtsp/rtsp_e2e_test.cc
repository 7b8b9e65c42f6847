// RTSP playback through a running engine from the stream source program, with
// real players: ffmpeg and GStreamer's rtspsrc decode a ".wmv"-named H.264/AAC
// stream to its end; a scripted player checks pause and resume, a Range that
// starts at a keyframe second, the single end-of-stream notice, and a second
// player served from the cache after the source has stopped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>

#include "tests/engine/core/rtsp/rtspclient.h"
#include "tests/servers/childprocess.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/media/vodengine.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

constexpr double kClipSeconds = 6;
constexpr int kFps = 25;
constexpr uint8_t kVideoChannel = 4;

uint16_t ListeningPort(test::ChildProcess* p) {
  std::smatch m;
  std::string out;
  const std::regex re("listening on [0-9.]+:([0-9]+)");
  EXPECT_TRUE(test::WaitUntil([&] {
    out = p->Output();
    return std::regex_search(out, m, re);
  })) << out;
  return m.empty() ? 0 : static_cast<uint16_t>(std::stoi(m[1].str()));
}

class RtspEndToEndTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    if (!test::MediaMaker::Available())
      return;
    std::filesystem::create_directories(dir_->path() + "/media");
    test::MediaMaker maker(dir_->path());
    test::MediaOptions options;
    options.seconds = kClipSeconds;
    options.fps = kFps;
    options.gop = 2 * kFps; // a keyframe every other second
    const std::string mp4 = maker.Make(test::MediaKind::kMp4MoovFirst, "clip.mp4", options);
    if (mp4.empty())
      return;
    // The same clip under several names: each name is a stream of its own,
    // so every test starts with a stream the engine has never cached.
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
      std::filesystem::copy_file(mp4, dir_->path() + "/media/" + name + ".wmv");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!std::filesystem::exists(dir_->path() + "/media/a.wmv"))
      GTEST_SKIP() << "ffmpeg could not make the clip";
    work_ = std::make_unique<test::TempDir>();
    ASSERT_TRUE(source_.Start({VOD_STREAMSRC_PROGRAM, "--root", dir_->path() + "/media", "--listen",
                               "127.0.0.1:0", "--log", "info"},
                              work_->path() + "/source.log"));
    source_port_ = ListeningPort(&source_);
    ASSERT_NE(source_port_, 0);
    engine_ = std::make_unique<test::VodEngine>(VODRUN_PATH, work_->path());
    ASSERT_TRUE(engine_->Start()) << engine_->Log();
  }
  void TearDown() override {
    if (engine_ != nullptr && HasFailure())
      std::cerr << "---- engine log (tail) ----\n"
                << engine_->Log().substr(
                       engine_->Log().size() > 20000 ? engine_->Log().size() - 20000 : 0)
                << "\n---- source log ----\n"
                << source_.Output() << "\n";
    engine_.reset();
  }

  std::string Url(const std::string& name) const {
    return engine_->RtspUrl(name + ".wmv", source_port_);
  }

  // ffmpeg as the player, left to end by itself: the count of video frames
  // it decoded before the stream's end made it exit.
  int FfmpegFrames(const std::string& url, std::string* errors) {
    test::SubprocessResult r =
        test::RunSubprocess({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                             url, "-map", "0:v", "-fps_mode", "passthrough", "-f", "framecrc", "-"},
                            std::chrono::seconds(90));
    *errors = r.err;
    if (r.exit_code != 0)
      return -1;
    int frames = 0;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
      frames += line.rfind("0,", 0) == 0 ? 1 : 0;
    return frames;
  }

  static test::TempDir* dir_;
  std::unique_ptr<test::TempDir> work_;
  test::ChildProcess source_;
  uint16_t source_port_ = 0;
  std::unique_ptr<test::VodEngine> engine_;
};

test::TempDir* RtspEndToEndTest::dir_ = nullptr;

TEST_F(RtspEndToEndTest, FfmpegDecodesToTheEndThenPlaysFromCacheWithoutTheSource) {
  std::string errors;
  const int frames = FfmpegFrames(Url("a"), &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(frames, static_cast<int>(kClipSeconds * kFps));

  int status = 0;
  ASSERT_TRUE(source_.Stop(SIGTERM, std::chrono::seconds(10), &status));
  const int again = FfmpegFrames(Url("a"), &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(again, frames);
}

TEST_F(RtspEndToEndTest, GstreamerDecodesToTheEnd) {
  const std::string url = Url("b");
  test::SubprocessResult r = test::RunSubprocess({"gst-launch-1.0",
                                                  "-e",
                                                  "rtspsrc",
                                                  "location=" + url,
                                                  "protocols=tcp",
                                                  "name=s",
                                                  "s.",
                                                  "!",
                                                  "queue",
                                                  "!",
                                                  "decodebin",
                                                  "!",
                                                  "fakesink",
                                                  "s.",
                                                  "!",
                                                  "queue",
                                                  "!",
                                                  "decodebin",
                                                  "!",
                                                  "fakesink"},
                                                 std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Got EOS from element"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

// The scripted player: every frame until the end-of-stream notice, then the
// connection must stay quiet until TEARDOWN closes it.
TEST_F(RtspEndToEndTest, PauseResumeAndExactlyOneEndOfStream) {
  test::RtspClient player(engine_->rtsp_port());
  ASSERT_TRUE(player.connected());
  const std::string url = Url("c");
  std::string sdp;
  ASSERT_TRUE(player.Describe(url, &sdp)) << sdp;
  EXPECT_NE(sdp.find("H264/90000"), std::string::npos) << sdp;
  ASSERT_EQ(player.Request("PLAY", url, {"Session: 2", "Range: npt=0.000-"}).status, 200);
  test::RtspItem item;
  do {
    item = player.Next();
  } while (item.kind == test::RtspItem::kFrame && item.channel != kVideoChannel);
  ASSERT_EQ(item.kind, test::RtspItem::kFrame);
  ASSERT_EQ(player.Request("PAUSE", url, {"Session: 2"}).status, 200);
  ASSERT_EQ(player.Request("PLAY", url, {"Session: 2"}).status, 200);

  std::set<uint16_t> video_seqs;
  uint32_t last_video_time = 0;
  int eos = 0;
  for (;;) {
    item = player.Next();
    if (item.kind == test::RtspItem::kEnd)
      break;
    if (item.kind == test::RtspItem::kText) {
      if (item.head.find("End-of-Stream") != std::string::npos) {
        ++eos;
        // Nothing may follow but the answer to our TEARDOWN and the close.
        test::RtspReply bye = player.Request("TEARDOWN", url, {"Session: 2"});
        EXPECT_EQ(bye.status, 200);
      }
      continue;
    }
    EXPECT_EQ(eos, 0) << "frame after the end of stream";
    if (item.channel == kVideoChannel) {
      video_seqs.insert(test::RtpSeq(item.payload));
      last_video_time = test::RtpTime(item.payload);
    }
  }
  EXPECT_EQ(eos, 1);
  // Sequence numbers run on without holes across the pause.
  ASSERT_FALSE(video_seqs.empty());
  EXPECT_EQ(*video_seqs.rbegin() - *video_seqs.begin() + 1u, video_seqs.size());
  EXPECT_GE(last_video_time / 90000.0, kClipSeconds - 1);
}

TEST_F(RtspEndToEndTest, RangeStartsAtTheKeyframeSecondAtOrBefore) {
  // Keyframes at seconds 0, 2, 4: a start at 3.5 s plays from second 2.
  test::RtspClient player(engine_->rtsp_port());
  const std::string url = Url("d");
  std::string sdp;
  ASSERT_TRUE(player.Describe(url, &sdp)) << sdp;
  ASSERT_EQ(player.Request("PLAY", url, {"Session: 2", "Range: npt=3.5-"}).status, 200);
  test::RtspItem item;
  do {
    item = player.Next();
  } while (item.kind == test::RtspItem::kFrame && item.channel != kVideoChannel);
  ASSERT_EQ(item.kind, test::RtspItem::kFrame);
  // The keyframe at 2 s itself (stamps are presentation times from 0).
  EXPECT_EQ(test::RtpTime(item.payload), 2u * 90000);
}

} // namespace
} // namespace vod
