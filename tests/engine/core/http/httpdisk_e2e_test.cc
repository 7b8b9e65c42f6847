// Playback that does not depend on the disk: a running engine (vodrun with
// libvod.so) whose cache folder is a file system the test mounts itself (as
// root): a small tmpfs that fills up, or a read-only view. nginx is the
// origin; curl (byte for byte) and ffmpeg (decoding every frame) are the
// players.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/cache/cachecatalogue.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cacherecords.h"
#include "engine/core/cache/cachestore.h"
#include "engine/core/cache/catalogueloader.h"
#include "tests/support/freeport.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/media/nginxserver.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/media/vodengine.h"
#include "tests/support/scratchmount.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"
#include "tools/mkcrc/crcsidefile.h"

namespace vod {
namespace {

using std::chrono::seconds;

using test::ReadFile;

using test::CountOf;

class HttpDiskE2ETest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::NginxServer::Available() || !test::MediaMaker::Available() ||
        !test::ProgramExists("curl"))
      GTEST_SKIP() << "nginx, ffmpeg or curl missing";
    test::MediaMaker maker(media_.path());
    test::MediaOptions options;
    options.seconds = 12;
    mp4_ = maker.Make(test::MediaKind::kMp4MoovFirst, "talk.mp4", options);
    ASSERT_FALSE(mp4_.empty()) << maker.last_error();
    std::string error;
    ASSERT_TRUE(CrcSideFile::Write(mp4_, "", &error)) << error;
    ASSERT_TRUE(nginx_.Start(media_.path(), &error)) << error;
  }

  // A file of random bytes with its CRC side file; returns its bytes.
  std::string MakeLecture(const std::string& name, size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
      c = static_cast<char>(random());
    const std::string path = media_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    std::string error;
    EXPECT_TRUE(CrcSideFile::Write(path, "", &error)) << error;
    return bytes;
  }

  std::unique_ptr<test::VodEngine> StartEngine() {
    auto engine = std::make_unique<test::VodEngine>(VODRUN_PATH, work_.path());
    EXPECT_TRUE(engine->Start()) << engine->Log();
    return engine;
  }

  // curl as the player; a stall of 10 s ends the play (the body is then short).
  std::string Play(const test::VodEngine& engine, const std::string& path) {
    const std::string body = work_.path() + "/body.bin";
    std::filesystem::remove(body);
    const std::string url = "http://127.0.0.1:" + std::to_string(engine.http_port()) +
                            engine.PlayerPath(path, nginx_.port());
    const auto run = test::RunSubprocess({"curl", "-s", "--max-time", "120", "--speed-time", "10",
                                          "--speed-limit", "1", "-o", body, url},
                                         seconds(150));
    EXPECT_TRUE(run.ok()) << path << ": curl " << run.exit_code << " " << run.err;
    return ReadFile(body);
  }

  // ffmpeg plays the MP4 through the engine and decodes every frame.
  void PlayWithFfmpeg(const test::VodEngine& engine) {
    const std::string url = "http://127.0.0.1:" + std::to_string(engine.http_port()) +
                            engine.PlayerPath("/talk.mp4", nginx_.port());
    const auto run = test::RunSubprocess(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", url, "-f", "null", "-"}, seconds(120));
    EXPECT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.err, "");
  }

  std::string cache_dir() const { return work_.path() + "/.zqcache"; }

  test::TempDir media_;
  test::TempDir work_;
  test::NginxServer nginx_;
  std::string mp4_;
};

TEST_F(HttpDiskE2ETest, AFullDiskEvictsOlderFilesAndPlaysALargerLectureWhole) {
  std::string why;
  auto fs = test::ScratchMount::Tmpfs(cache_dir(), 10 << 20, &why);
  if (!fs)
    GTEST_SKIP() << why;
  const std::string older = MakeLecture("older.bin", 1500000, 1);
  const std::string newer = MakeLecture("newer.bin", 1600000, 2);
  // Larger than all the free space the disk will ever have.
  const std::string lecture = MakeLecture("lecture.bin", 5000000, 3);
  auto engine = StartEngine();
  EXPECT_TRUE(Play(*engine, "/older.bin") == older);
  EXPECT_TRUE(Play(*engine, "/newer.bin") == newer);
  const std::string got = Play(*engine, "/lecture.bin");
  EXPECT_EQ(got.size(), lecture.size());
  EXPECT_TRUE(got == lecture);
  PlayWithFfmpeg(*engine);
  engine->Stop();
  const std::string log = engine->Log();
  EXPECT_EQ(log.find("cache unavailable"), std::string::npos) << log;

  // What the cache kept: the older files made room, the lecture kept what
  // it stored while it played, and every chunk held reads back exactly.
  CacheStore store;
  ASSERT_TRUE(store.Open(cache_dir()));
  CacheCatalogue catalogue;
  LoadCatalogue(store, &catalogue);
  bool lecture_found = false;
  for (const auto& [id, file] : catalogue.files()) {
    const auto meta = store.LoadChunk({id, 0});
    if (!meta)
      continue;
    const auto record = DecodeMetaRecord(*meta);
    ASSERT_TRUE(record);
    EXPECT_NE(record->file_size, older.size()) << "the least recently used file stayed";
    const std::string* source = record->file_size == lecture.size() ? &lecture
                                : record->file_size == newer.size() ? &newer
                                                                    : nullptr;
    if (source == &lecture) {
      lecture_found = true;
      EXPECT_TRUE(file->IsHeld(1)) << "the lecture lost its start while it played";
    }
    for (ChunkIndex i = 1; source != nullptr && i < file->chunk_count(); ++i) {
      if (!file->IsHeld(i))
        continue;
      const auto chunk = store.LoadChunk({id, i});
      ASSERT_TRUE(chunk) << "chunk " << i;
      EXPECT_TRUE(std::string(chunk->begin(), chunk->end()) ==
                  source->substr(size_t{i - 1} * 102400, 102400))
          << "chunk " << i;
    }
  }
  EXPECT_TRUE(lecture_found);
}

TEST_F(HttpDiskE2ETest, AReadOnlyCacheFolderPlaysFromTheOriginAndSaysSoOnce) {
  test::TempDir empty;
  std::string why;
  auto view = test::ScratchMount::ReadOnlyBind(empty.path(), cache_dir(), &why);
  if (!view)
    GTEST_SKIP() << why;
  const std::string lecture = MakeLecture("lecture.bin", 1500000, 4);
  auto engine = StartEngine();
  for (int round = 0; round < 2; ++round) {
    const std::string got = Play(*engine, "/lecture.bin");
    EXPECT_EQ(got.size(), lecture.size()) << "round " << round;
    EXPECT_TRUE(got == lecture) << "round " << round;
  }
  PlayWithFfmpeg(*engine);
  // The status page says so too.
  const auto status = test::RunSubprocess(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(engine->http_port()) + "/status.json"});
  EXPECT_NE(status.out.find("Read-only file system"), std::string::npos) << status.out;
  engine->Stop();
  const std::string log = engine->Log();
  EXPECT_EQ(CountOf(log, "cache unavailable"), 1u) << log;
  EXPECT_NE(log.find("Read-only file system"), std::string::npos) << log;
}

} // namespace
} // namespace vod
