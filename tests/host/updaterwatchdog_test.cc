/*
 * Checks that CUpdaterWatchdog::Check starts the updater found in its folder only when none runs,
 * returning true just when it starts one, and that it fails quietly every time when the file is
 * missing. The updater is a shell script that loops until killed. KillOurUpdaters stops only
 * updaters whose parent is this test process.
 */
#include "host/updaterwatchdog.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

#include "common/process/processes.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

// Only the updaters this test started (our children), never anyone else's.
void KillOurUpdaters() {
  for (pid_t pid : FindProcesses(CUpdaterWatchdog::kUpdaterName)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ')', so the fields after the last ')' are
    // read: the state letter is skipped and the parent pid taken.
    const size_t paren = text.rfind(')');
    int ppid = 0;
    if (paren != std::string::npos)
      std::sscanf(text.c_str() + paren + 2, "%*c %d", &ppid);
    if (ppid == getpid())
      kill(pid, SIGKILL);
  }
}

TEST(UpdaterWatchdog, MissingUpdaterFailsSilentlyEveryTime) {
  test::TempDir dir;
  CUpdaterWatchdog watchdog(dir.path());
  EXPECT_FALSE(watchdog.Check());
  EXPECT_FALSE(watchdog.Check());
}

TEST(UpdaterWatchdog, StartsTheUpdaterOnlyWhenNoneRuns) {
  // Check would find that updater and return false, so the expectations could not hold.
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
  KillOurUpdaters();
  EXPECT_TRUE(test::WaitUntil([] { return !IsProcessRunning("TarselUpdater"); }));
  EXPECT_TRUE(watchdog.Check());
  EXPECT_TRUE(test::WaitUntil([] { return IsProcessRunning("TarselUpdater"); }));
  KillOurUpdaters();
  EXPECT_TRUE(test::WaitUntil([] { return !IsProcessRunning("TarselUpdater"); }));
}

} // namespace
} // namespace vod
