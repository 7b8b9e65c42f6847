#include "host/updaterwatchdog.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "common/process/processes.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

void KillUpdaters() {
  for (pid_t pid : FindProcesses(CUpdaterWatchdog::kUpdaterName))
    kill(pid, SIGKILL);
}

TEST(UpdaterWatchdog, MissingUpdaterFailsSilentlyEveryTime) {
  test::TempDir dir;
  CUpdaterWatchdog watchdog(dir.path());
  EXPECT_FALSE(watchdog.Check());
  EXPECT_FALSE(watchdog.Check());
}

TEST(UpdaterWatchdog, StartsTheUpdaterOnlyWhenNoneRuns) {
  if (IsProcessRunning(CUpdaterWatchdog::kUpdaterName))
    GTEST_SKIP() << "an updater already runs on this machine";
  test::TempDir dir;
  const std::string path = dir.path() + "/" + CUpdaterWatchdog::kUpdaterFile;
  {
    std::ofstream script(path);
    script << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  CUpdaterWatchdog watchdog(dir.path());

  EXPECT_TRUE(watchdog.Check());
  EXPECT_TRUE(test::WaitUntil([] { return IsProcessRunning("TarselUpdater"); }));
  EXPECT_FALSE(watchdog.Check()); // already running: nothing to do

  // It ended (and is not yet reaped): the next check starts a new one.
  KillUpdaters();
  EXPECT_TRUE(test::WaitUntil([] { return !IsProcessRunning("TarselUpdater"); }));
  EXPECT_TRUE(watchdog.Check());
  EXPECT_TRUE(test::WaitUntil([] { return IsProcessRunning("TarselUpdater"); }));
  KillUpdaters();
}

} // namespace
} // namespace vod
