/*
 * Tests the process helpers against real processes. It checks that executable names compare equal
 * regardless of case, directory and a trailing .exe, and that a spawned child is found by name
 * until it becomes a zombie. It also checks that a process of the same name owned by another user
 * is never found, that a missing program reports ENOENT, and that a spawned child starts with an
 * empty signal mask as its own session leader. Each spawned program gets a name built from the
 * test's pid, so no unrelated process on the machine can match it.
 */
#include "common/process/processes.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
  // Only a whole .exe suffix is dropped, so a cut suffix still differs. A name that is only the
  // suffix does not equal a base name made of the same letters, and two empty names are never the
  // same.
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
  // copy_file fails if the file exists; the fresh TempDir and the pid-based name keep each run's
  // path new.
  std::filesystem::copy_file("/bin/sleep", path);
  // owner_all includes execute permission, which SpawnDetached needs to run the copy.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(Processes, FindsALiveChildByNameButNotItsZombie) {
  test::TempDir dir;
  // The pid taken modulo 100000 keeps the name short enough for the 15-byte command name Linux
  // keeps for a process.
  const std::string name = "TslProc" + std::to_string(getpid() % 100000);
  const pid_t pid = SpawnDetached(SleeperNamed(dir, name), {"30"});
  ASSERT_GT(pid, 0);
  // The query adds an upper-case .EXE suffix, so this also checks that lookup compares names the
  // same way SameExecutableName does. The wait covers the time before the child has executed the
  // copy.
  EXPECT_TRUE(test::WaitUntil([&] { return IsProcessRunning(name + ".EXE"); }));
  EXPECT_EQ(FindProcesses(name), std::vector<pid_t>{pid});

  // SIGKILL with no wait leaves the child a zombie until it is reaped.
  kill(pid, SIGKILL);
  // Not yet reaped: a zombie, which is not a running program.
  EXPECT_TRUE(test::WaitUntil([&] { return !IsProcessRunning(name); }));
  // Retried until the exit is collected, so no zombie outlives the test.
  EXPECT_TRUE(test::WaitUntil([&] { return ReapChild(pid); }));
}

// The updater's watchdog must not count (or close) another user's program
// that happens to share our name.
TEST(Processes, AnotherUsersProcessOfTheSameNameIsNotFound) {
  if (geteuid() != 0)
    GTEST_SKIP() << "running a process as another user needs root";
  // 13 characters, which fits the command name that PR_SET_NAME sets and /proc/<pid>/comm reports.
  const std::string name = "TslOther" + std::to_string(getpid() % 100000);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_NAME, name.c_str());
    // The group goes first: once the user is no longer root, setgid is no longer permitted. On
    // failure the child exits, and the wait below then times out.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(1);
    for (;;)
      pause();
  }
  const std::string dir = "/proc/" + std::to_string(pid);
  // Waits until /proc shows both the new name and the new owner. Without this, the lookup could
  // run before the switch, and its empty result would prove nothing.
  EXPECT_TRUE(test::WaitUntil([&] {
    struct stat st {};
    std::ifstream comm(dir + "/comm");
    std::string line;
    std::getline(comm, line);
    return line == name && ::stat(dir.c_str(), &st) == 0 && st.st_uid == 65534;
  }));
  EXPECT_TRUE(FindProcesses(name).empty());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Processes, MissingProgramFailsWithEnoent) {
  int error = 0;
  // With a missing program the call returns -1 and leaves errno's value in the out-parameter.
  EXPECT_EQ(SpawnDetached("/nonexistent/TarselUpdater", {}, &error), -1);
  EXPECT_EQ(error, ENOENT);
}

TEST(Processes, ChildStartsWithNoBlockedSignalsInItsOwnSession) {
  sigset_t block;
  sigemptyset(&block);
  // SIGTERM is blocked in the spawning thread so the test can see whether SpawnDetached clears the
  // mask it would otherwise pass on.
  sigaddset(&block, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  test::TempDir dir;
  const std::string out = dir.path() + "/status";
  const pid_t pid =
      SpawnDetached("/bin/sh", {"-c", "grep -E '^SigBlk' /proc/self/status > " + out +
                                          "; ps -o sid= -p $$ >> " + out + "; echo $$ >> " + out});
  // The mask is restored right after the spawn, so only the child's start is affected.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting for the shell to exit guarantees the file is complete before it is read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  std::string blocked_line, sid, self;
  std::getline(in, blocked_line);
  in >> sid >> self;
  EXPECT_EQ(blocked_line, "SigBlk:\t0000000000000000");
  // A process whose session id equals its pid leads its own session.
  EXPECT_EQ(sid, self); // session leader
}

} // namespace
} // namespace vod
