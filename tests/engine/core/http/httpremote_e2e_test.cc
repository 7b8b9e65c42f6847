// Lecture-scale HTTP playback end to end: a running engine (vodrun) with
// nginx as the origin, put at a distance by a delay proxy, and a cached
// lecture played with its origin gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "engine/base/byteorder.h"
#include "engine/core/cache/cachestore.h"
#include "engine/core/http/httpsession.h"
#include "engine/wire/fileid.h"
#include "tests/support/delayproxy.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/media/nginxserver.h"
#include "tests/support/media/vodengine.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"
#include "tools/mkcrc/crcsidefile.h"

namespace vod {
namespace {

using test::ReadFile;

using test::CountOf;

class HttpRemoteE2ETest : public ::testing::Test {
protected:
  // A 6 Mbit/s lecture (24 s of it), "moov" first, with its side file.
  static void SetUpTestSuite() {
    if (!test::NginxServer::Available() || !test::MediaMaker::Available())
      return;
    dir_ = new test::TempDir();
    test::MediaMaker maker(dir_->path());
    test::MediaOptions options;
    options.seconds = 24;
    options.width = 320;
    options.height = 240;
    options.video_kbps = 6000;
    const std::string path = maker.Make(test::MediaKind::kMp4MoovFirst, "lecture.mp4", options);
    std::string error;
    if (path.empty() || !CrcSideFile::Write(path, "", &error))
      return;
    lecture_ = new std::string(ReadFile(path));
  }
  static void TearDownTestSuite() {
    delete lecture_;
    lecture_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (lecture_ == nullptr)
      GTEST_SKIP() << "nginx or ffmpeg missing (or the lecture could not be made)";
    std::string error;
    ASSERT_TRUE(nginx_.Start(dir_->path(), &error)) << error;
  }

  // Plays the lecture through `engine` from an origin at `origin_port`.
  static test::NginxServer::Response Play(const test::VodEngine& engine, uint16_t origin_port) {
    test::NginxServer::Response r;
    test::LoopbackGet(engine.http_port(), engine.PlayerPath("/lecture.mp4", origin_port), &r);
    return r;
  }

  // Moves the stored fetch time of the lecture's meta chunk back by
  // `seconds` in the engine's cache at `dir` (the engine stopped).
  static bool AgeMeta(const std::string& dir, uint16_t origin_port, int64_t seconds) {
    const FileId id = CHttpSession::ComputeFileId(
        "http://127.0.0.1:" + std::to_string(origin_port) + "/lecture.mp4");
    CacheStore store;
    if (!store.Open(dir + "/.zqcache"))
      return false;
    const std::string lru = store.GetSetting(0).value_or("");
    const std::optional<std::string> records = store.GetChunkRecords(id);
    const auto stored = store.LoadChunk({id, kMetaChunk});
    if (!records || !stored || stored->size() < 8)
      return false;
    std::vector<uint8_t> meta(stored->begin(), stored->end());
    uint8_t* time = meta.data() + meta.size() - 8;
    StoreBE64(time, LoadBE64(time) - static_cast<uint64_t>(seconds));
    const bool ok = store.StoreChunk({id, kMetaChunk}, meta, lru, *records);
    store.Close();
    return ok;
  }

  static test::TempDir* dir_;
  static std::string* lecture_;
  test::NginxServer nginx_;
};

test::TempDir* HttpRemoteE2ETest::dir_ = nullptr;
std::string* HttpRemoteE2ETest::lecture_ = nullptr;

// Cold, from an origin 50 and 100 ms away: the lecture arrives whole, its
// chunks asked several at a time on connections that are kept (a connection
// per chunk would cost a round trip more for each).
TEST_F(HttpRemoteE2ETest, ColdLectureFromADistantOriginComesOnKeptConnections) {
  const size_t chunks = (lecture_->size() + kHttpChunkSize - 1) / kHttpChunkSize;
  for (int rtt : {50, 100}) {
    test::TempDir work;
    test::VodEngine engine(VODRUN_PATH, work.path());
    ASSERT_TRUE(engine.Start()) << engine.Log();
    test::DelayProxy proxy(nginx_.port(), std::chrono::milliseconds(rtt));
    std::string error;
    ASSERT_TRUE(proxy.Start(&error)) << error;
    const auto start = std::chrono::steady_clock::now();
    const test::NginxServer::Response r = Play(engine, proxy.port());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 200) << rtt;
    EXPECT_TRUE(r.body == *lecture_) << rtt << " ms: " << r.body.size() << " bytes";
    const std::string log = engine.Log();
    // Meta, side file, and the data connections: far fewer than chunks ...
    EXPECT_LT(proxy.connections(), static_cast<int>(chunks / 4)) << rtt;
    // ... yet more than one chunk at a time.
    EXPECT_GT(proxy.connections(), 3) << rtt;
    EXPECT_EQ(CountOf(log, " receive chunk  "), chunks) << rtt;
    // Only the meta, the side file and chunk 1 wait for a connect of their
    // own: the chunks asked once the meta is in go on spare connections
    // opened beside them, and later ones on kept connections.
    EXPECT_EQ(CountOf(log, "connecting to the web server "), 3u) << rtt;
    // The first data chunk is asked beside the meta, not a round trip after.
    const size_t first_asked = log.find("request chunk  1  to source");
    ASSERT_NE(first_asked, std::string::npos) << rtt;
    EXPECT_LT(first_asked, log.find(" receive meta chuck ")) << rtt;
    std::printf("%d ms away: %zu chunks in %.2f s (%.2f x the 24 s of play) on %d connections\n",
                rtt, chunks, seconds, 24.0 / seconds, proxy.connections());
  }
}

// A lecture held in full, its meta older than a day: the meta is asked for
// again while the origin answers; with the origin gone the held one is used
// as it is, and the lecture plays byte for byte.
TEST_F(HttpRemoteE2ETest, CachedLectureWithAnOldMetaPlaysWithTheOriginGone) {
  test::TempDir work;
  const uint16_t port = nginx_.port();
  {
    test::VodEngine engine(VODRUN_PATH, work.path());
    ASSERT_TRUE(engine.Start()) << engine.Log();
    const test::NginxServer::Response r = Play(engine, port);
    ASSERT_TRUE(r.body == *lecture_) << r.body.size();
  }
  const int64_t two_days = 2 * 86400;
  ASSERT_TRUE(AgeMeta(work.path(), port, two_days));
  {
    test::VodEngine engine(VODRUN_PATH, work.path());
    ASSERT_TRUE(engine.Start()) << engine.Log();
    const test::NginxServer::Response r = Play(engine, port);
    EXPECT_TRUE(r.body == *lecture_) << r.body.size();
    EXPECT_EQ(CountOf(engine.Log(), " receive meta chuck  0"), 1u) << "the old meta is refreshed";
    EXPECT_EQ(CountOf(engine.Log(), " receive chunk  "), 0u) << "the chunks come from the cache";
  }
  ASSERT_TRUE(AgeMeta(work.path(), port, two_days));
  nginx_.Stop();
  {
    test::VodEngine engine(VODRUN_PATH, work.path());
    ASSERT_TRUE(engine.Start()) << engine.Log();
    const test::NginxServer::Response r = Play(engine, port);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == *lecture_) << r.body.size() << "\n" << engine.Log().substr(0, 20000);
    EXPECT_NE(engine.Log().find("playing the held one"), std::string::npos);
  }
}

} // namespace
} // namespace vod
