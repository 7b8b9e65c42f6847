// Three engines in a network lab play one video, a player each, started a
// few seconds apart: two in homes behind cone NATs and one on a public host,
// with nginx as the origin and vodtracker on the public segment. Every
// player must get the file's exact bytes, never wait for data longer than a
// chunk fetch may take before it is asked again elsewhere, and the engines
// after the first must take most of their bytes from partners: the origin,
// nearer than any partner in the lab, is asked only for what a player needs
// within seconds. Root only; with VOD_SWARM_KEEP_DIR set, the lab's logs are
// copied there.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/engine/swarm/swarmlab.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/tempdir.h"

namespace vod::test {
namespace {

constexpr double kVideoSeconds = 24;
constexpr int kVideoBits = 2000000;
// A chunk request that gets no answer is given up after 10 s and asked again
// (from a partner or the origin): a player may wait that long, not longer.
constexpr double kFetchTimeoutMs = 10000;

class SwarmTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!SwarmLab::Available(&why) || !ProgramExists("ffmpeg"))
      return;
    media_dir_ = new TempDir();
    std::string error;
    video_ = new std::string(MakeSwarmVideo(media_dir_->path(), kVideoSeconds, kVideoBits, &error));
  }
  static void TearDownTestSuite() {
    delete video_;
    video_ = nullptr;
    delete media_dir_;
    media_dir_ = nullptr;
  }
  void SetUp() override {
    std::string why;
    if (!SwarmLab::Available(&why))
      GTEST_SKIP() << "swarm lab unavailable: " << why;
    if (video_ == nullptr || video_->empty())
      GTEST_SKIP() << "ffmpeg could not make the video";
  }

  void TearDown() override {
    std::error_code ignored;
    if (const char* keep = std::getenv("VOD_SWARM_KEEP_DIR"))
      std::filesystem::copy(work_.path(), keep,
                            std::filesystem::copy_options::recursive |
                                std::filesystem::copy_options::overwrite_existing,
                            ignored);
  }
  static TempDir* media_dir_;
  static std::string* video_;
  TempDir work_;
};

TempDir* SwarmTest::media_dir_ = nullptr;
std::string* SwarmTest::video_ = nullptr;

TEST_F(SwarmTest, ThreeEnginesPlayWholeAndLaterOnesTakeFromPartners) {
  SwarmOptions o;
  o.vodrun_path = VODRUN_PATH;
  o.tracker_path = VODTRACKER_PATH;
  o.media_path = *video_;
  o.media_seconds = kVideoSeconds;
  o.seats = {Seat::kHome, Seat::kHome, Seat::kPublic};
  o.stagger_seconds = 3;
  o.work_dir = work_.path();
  SwarmLab lab(o);
  std::string error;
  ASSERT_TRUE(lab.Start(&error)) << error;
  lab.Play();
  const std::vector<EngineFigures> engines = lab.Figures();
  ASSERT_EQ(engines.size(), 3u);
  for (const EngineFigures& e : engines)
    std::printf("%s: TTFB %.0f ms, longest wait %.0f ms, %llu bytes, %llu from the origin, %llu "
                "from partners (%d chunks)\n",
                e.name.c_str(), e.player.ttfb_ms, e.player.longest_wait_ms,
                static_cast<unsigned long long>(e.player.bytes),
                static_cast<unsigned long long>(e.origin_bytes),
                static_cast<unsigned long long>(e.partner_bytes), e.partner_chunks);
  for (size_t i = 0; i < engines.size(); ++i) {
    const EngineFigures& e = engines[i];
    SCOPED_TRACE(e.name + " (log " + e.log_file + ")");
    EXPECT_EQ(e.player.status, 200) << e.player.error;
    EXPECT_TRUE(e.exact) << e.player.bytes << " bytes, " << e.player.error;
    EXPECT_LT(e.player.longest_wait_ms, kFetchTimeoutMs);
    if (i > 0) {
      EXPECT_GT(e.partner_bytes * 2, e.player.bytes); // most of it
    }
  }
  // What the origin did not send came from partners.
  const SwarmTotals t = Totals(engines);
  EXPECT_GT(t.partner_bytes, 0u);
}

} // namespace
} // namespace vod::test
