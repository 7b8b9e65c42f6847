// Starting the host detached and finding only our own user's processes.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process/processes.h"
#include "plugins/core/hostprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A program named `name` (a shell script: its process carries the script's
// name) that lives until killed.
std::string MakeProgram(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  std::ofstream(path) << "#!/bin/sh\nsleep 60\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// A name no other test's process carries.
std::string UniqueName() {
  return "hp" + std::to_string(getpid());
}

std::string FdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PPid:", 0) == 0)
      return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return -1;
}

TEST(HostProcessTest, StartedHostIsDetachedFromTheStarter) {
  test::TempDir dir;
  const std::string name = UniqueName();
  int error = -1;
  const pid_t pid = StartDetached(MakeProgram(dir.path(), name), &error);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return IsOwnProcessRunning(name); }, seconds(10)));

  // Not our child (so never our zombie), in a session of its own (whose
  // leader has gone, so it can never take a terminal), and holding none of our
  // standard streams.
  EXPECT_NE(ParentOf(pid), getpid());
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const pid_t session = getsid(pid);
  EXPECT_NE(session, getsid(0));
  EXPECT_NE(session, pid);
  EXPECT_EQ(FdTarget(pid, 0), "/dev/null");
  EXPECT_EQ(FdTarget(pid, 1), "/dev/null");
  EXPECT_EQ(FdTarget(pid, 2), "/dev/null");

  EXPECT_FALSE(WaitForProcessExit(pid, 50));
  kill(-getpgid(pid), SIGKILL); // the program and its sleep
  EXPECT_TRUE(WaitForProcessExit(pid, 10000));
  EXPECT_TRUE(test::WaitUntil([&] { return !IsOwnProcessRunning(name); }, seconds(10)));
}

TEST(HostProcessTest, FailedStartsReportTheirError) {
  test::TempDir dir;
  int error = 0;
  EXPECT_EQ(StartDetached(dir.path() + "/missing", &error), -1);
  EXPECT_EQ(error, ENOENT);

  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "not a program\n";
  EXPECT_EQ(StartDetached(plain, &error), -1);
  EXPECT_EQ(error, EACCES);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // nothing left behind
}

TEST(HostProcessTest, OtherUsersHostIsNotOurs) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run a process as another user";
  test::TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string name = UniqueName();
  const std::string path = MakeProgram(dir.path(), name);
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0); // so that its sleep ends with it
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(126);
    execl(path.c_str(), path.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Process lookups see only our own user's processes, so the child is
  // watched through /proc until it runs the program as the other user.
  const auto runs_program = [&] {
    std::ifstream in("/proc/" + std::to_string(child) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm == name && ProcessUid(child) == 65534;
  };
  ASSERT_TRUE(test::WaitUntil(runs_program, seconds(10)));
  EXPECT_TRUE(FindProcesses(name).empty());
  EXPECT_FALSE(IsOwnProcessRunning(name));
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(HostProcessTest, WaitingForAProcessThatIsGone) {
  const pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(WaitForProcessExit(child, 1000));
}

} // namespace
} // namespace vod
