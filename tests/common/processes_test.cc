#include "common/process/processes.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

TEST(Processes, ExecutableNamesCompare) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Tarsel.exe", "Tarsel", true},
      {"TARSEL.exe", "/opt/tarsel/Tarsel", true},
      {"TarselUpdater.exe", "tarselupdater.EXE", true},
      {"IEXPLORE.EXE", "iexplore", true},
      {"Tarsel", "TarselUpdater", false},
      {"Tarsel.exe", "Tarsel.ex", false},
      {"/usr/bin/exe", ".exe", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SameExecutableName(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// A copy of sleep under a name of our own, so that only our child matches.
std::string SleeperNamed(const test::TempDir& dir, const std::string& name) {
  const std::string path = dir.path() + "/" + name;
  std::filesystem::copy_file("/bin/sleep", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(Processes, FindsALiveChildByNameButNotItsZombie) {
  test::TempDir dir;
  const std::string name = "TslProc" + std::to_string(getpid() % 100000);
  const pid_t pid = SpawnDetached(SleeperNamed(dir, name), {"30"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::WaitUntil([&] { return IsProcessRunning(name + ".EXE"); }));
  EXPECT_EQ(FindProcesses(name), std::vector<pid_t>{pid});

  kill(pid, SIGKILL);
  // Not yet reaped: a zombie, which is not a running program.
  EXPECT_TRUE(test::WaitUntil([&] { return !IsProcessRunning(name); }));
  EXPECT_TRUE(test::WaitUntil([&] { return ReapChild(pid); }));
}

TEST(Processes, MissingProgramFailsWithEnoent) {
  int error = 0;
  EXPECT_EQ(SpawnDetached("/nonexistent/TarselUpdater", {}, &error), -1);
  EXPECT_EQ(error, ENOENT);
}

TEST(Processes, ChildStartsWithNoBlockedSignalsInItsOwnSession) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  test::TempDir dir;
  const std::string out = dir.path() + "/status";
  const pid_t pid =
      SpawnDetached("/bin/sh", {"-c", "grep -E '^SigBlk' /proc/self/status > " + out +
                                          "; ps -o sid= -p $$ >> " + out + "; echo $$ >> " + out});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  std::string blocked_line, sid, self;
  std::getline(in, blocked_line);
  in >> sid >> self;
  EXPECT_EQ(blocked_line, "SigBlk:\t0000000000000000");
  EXPECT_EQ(sid, self); // session leader
}

} // namespace
} // namespace vod
