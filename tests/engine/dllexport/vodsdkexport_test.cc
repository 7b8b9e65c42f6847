#include "engine/dllexport/vodsdkexport.h"

#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>

#include "common/engineloader/engineloader.h"
#include "engine/app/app.h"
#include "engine/base/settings.h"
#include "engine/core/stats/trafficstats.h"
#include "engine/dllexport/enginemodules.h"
#include "tests/engine/core/rtsp/rtspplayer.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.')
      ++n;
  }
  closedir(dir);
  return n;
}

class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    Settings s = Settings::Get();
    s.registry_root = registry_.path();
    s.cache_dir = cache_.path();
    s.http_port = 0; // nothing must collide with a real engine on this machine
    s.rtsp_port = 0;
    Settings::SetForTesting(s);
  }
  test::TempDir registry_;
  test::TempDir cache_;
};

TEST_F(EngineTest, QueriesBeforeInit) {
  CVODSdkExport engine;
  unsigned short tcp = 1;
  unsigned short udt = 1;
  engine.GetP2PPort(tcp, udt);
  EXPECT_EQ(tcp, 0);
  EXPECT_EQ(udt, 0);
  long rate = -1;
  EXPECT_TRUE(engine.GetRate(&rate));
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(engine.GetRtspHead(), "");
  engine.Close(); // without Init: nothing to stop
}

TEST_F(EngineTest, InitThenCloseTwiceLeavesNoThread) {
  const int before = ThreadCount();
  for (int round = 0; round < 2; ++round) {
    CVODSdkExport engine;
    HWND view = nullptr;
    engine.Init("rezuvaze", &view);
    EXPECT_STREQ(engine.window_name(), "rezuvaze");
    EXPECT_GT(ThreadCount(), before);
    // The RTSP server listens on a port of its own choosing (0 asked).
    const std::string head = engine.GetRtspHead();
    EXPECT_EQ(head.rfind("rtsp://127.0.0.1:", 0), 0u) << head;
    EXPECT_GT(std::atoi(head.c_str() + 17), 0) << head;
    // A player still connected when the engine closes: its session goes with
    // the engine.
    test::RtspPlayer player(static_cast<uint16_t>(std::atoi(head.c_str() + 17)));
    player.Request("OPTIONS", head + "/a.wmv", 1);
    EXPECT_EQ(test::RtspPlayer::Status(player.NextMessage()), 200);
    long rate = -1;
    EXPECT_TRUE(engine.GetRate(&rate));
    EXPECT_EQ(rate, 0);
    engine.Close();
    EXPECT_EQ(engine.GetRtspHead(), "");
    EXPECT_TRUE(test::WaitUntil([&] { return ThreadCount() == before; })) << "round " << round;
  }
}

// GetRate reports what the engine's traffic figures count: bytes from the
// origin and partners per second over the last seconds, in units of 1000.
TEST_F(EngineTest, GetRateReportsTheDownloadRate) {
  CVODSdkExport engine;
  HWND view = nullptr;
  engine.Init("rezuvaze", &view);
  CTrafficStats* stats = EngineModules::stats();
  ASSERT_NE(stats, nullptr);
  FileId file;
  file.bytes.fill(7);
  // 3 MB within one second: 1 MB/s over the three whole seconds averaged.
  stats->OnChunkStored({file, 1}, 1500000, ChunkSource::kOrigin);
  stats->OnChunkStored({file, 2}, 1500000, ChunkSource::kPartner);
  long rate = 0;
  EXPECT_TRUE(
      test::WaitUntil([&] { return engine.GetRate(&rate) && rate != 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(rate, 1000);
  engine.Close();
  EXPECT_TRUE(engine.GetRate(&rate));
  EXPECT_EQ(rate, 0);
}

TEST_F(EngineTest, LongWindowNameIsCutAt259) {
  CVODSdkExport engine;
  const std::string name(400, 'w');
  HWND view = nullptr;
  engine.Init(name.c_str(), &view);
  EXPECT_EQ(std::string(engine.window_name()), name.substr(0, 259));
  CVODSdkExport copy;
  copy = engine;
  EXPECT_EQ(std::string(copy.window_name()), name.substr(0, 259));
  engine.Close();
}

TEST_F(EngineTest, IdentitySurvivesARestart) {
  CVODSdkExport engine;
  HWND view = nullptr;
  engine.Init("rezuvaze", &view);
  const auto id = EngineModules::app()->peer_id();
  engine.Close();
  engine.Init("rezuvaze", &view);
  EXPECT_EQ(EngineModules::app()->peer_id(), id);
  engine.Close();
}

// Binds the real shared library by symbol name, as the host does.
TEST(EngineLoaderTest, DrivesTheSharedLibrary) {
  test::TempDir registry;
  setenv("TARSEL_REGISTRY_ROOT", registry.path().c_str(), 1);
  setenv("TARSEL_HTTP_PORT", "29399", 1); // never the user's engine port
  setenv("TARSEL_RTSP_PORT", "29398", 1);
  EngineLoader loader;
  ASSERT_TRUE(loader.Load(VOD_LIBVOD_PATH)) << loader.error();
  unsigned short tcp = 1;
  unsigned short udt = 1;
  loader.GetP2PPort(tcp, udt);
  EXPECT_EQ(tcp, 0);
  EXPECT_EQ(udt, 0);
  HWND view = nullptr;
  loader.Init("rezuvaze", &view);
  loader.SetUPNPInfo(false, "", 0);
  loader.SetNatType(6);
  long rate = -1;
  EXPECT_TRUE(loader.GetRate(&rate));
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(loader.GetRtspHead().rfind("rtsp://127.0.0.1:", 0), 0u);
  loader.Close();

  EngineLoader missing;
  EXPECT_FALSE(missing.Load("/nonexistent/libvod.so"));
  EXPECT_FALSE(missing.error().empty());
}

} // namespace
} // namespace vod
