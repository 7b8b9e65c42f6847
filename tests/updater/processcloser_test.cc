// Which processes an update stops, and how.
#include "updater/processcloser.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

// A child that maps `path` (when given), optionally ignores SIGTERM, and
// waits. It reports readiness through a pipe.
pid_t Child(const std::string& path, bool ignore_term) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (ignore_term)
      signal(SIGTERM, SIG_IGN);
    if (!path.empty()) {
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
        _exit(3);
    }
    (void)write(ready[1], "r", 1);
    for (;;)
      pause();
  }
  close(ready[1]);
  char c;
  (void)read(ready[0], &c, 1);
  close(ready[0]);
  return pid;
}

TEST(ProcessCloserTest, FindsOnlyProcessesMappingTheFile) {
  test::TempDir dir;
  const std::string plugin = dir.path() + "/libnptarsel.so";
  std::ofstream(plugin) << std::string(8192, 'p');
  const std::string other = dir.path() + "/other.so";
  std::ofstream(other) << std::string(8192, 'o');
  const pid_t holder = Child(plugin, false);
  const pid_t bystander = Child(other, false);

  ProcessCloser closer(getuid());
  const auto found = closer.FindMapping({plugin, dir.path() + "/missing.so"});
  EXPECT_EQ(found, std::vector<pid_t>{holder});
  // A hard link is the same file.
  ASSERT_EQ(link(plugin.c_str(), (dir.path() + "/alias.so").c_str()), 0);
  EXPECT_EQ(closer.FindMapping({dir.path() + "/alias.so"}), std::vector<pid_t>{holder});
  // Another user's view finds nothing of ours.
  EXPECT_TRUE(ProcessCloser(getuid() + 12345).FindMapping({plugin}).empty());
  EXPECT_TRUE(closer.FindMapping({}).empty());

  for (pid_t pid : {holder, bystander}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// SIGTERM first; a process that ignores it is killed once the grace ends.
TEST(ProcessCloserTest, TermThenKill) {
  const pid_t polite = Child("", false);
  const pid_t stubborn = Child("", true);
  int pumps = 0;
  ProcessCloser closer(getuid());
  EXPECT_TRUE(
      closer.Terminate({polite, stubborn}, std::chrono::milliseconds(300), [&] { ++pumps; }));
  int status = 0;
  ASSERT_EQ(waitpid(polite, &status, WNOHANG), polite); // ended; reaping is ours
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ASSERT_EQ(waitpid(stubborn, &status, WNOHANG), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_GT(pumps, 0);
  // Nothing to do is done.
  EXPECT_TRUE(closer.Terminate({}, std::chrono::milliseconds(10)));
}

// Processes of other users are never signalled.
TEST(ProcessCloserTest, LeavesOtherUsersAlone) {
  const pid_t mine = Child("", false);
  EXPECT_TRUE(ProcessCloser(getuid() + 12345).FindByName("anything").empty());
  ProcessCloser(getuid() + 12345).Terminate({mine}, std::chrono::milliseconds(100));
  EXPECT_EQ(waitpid(mine, nullptr, WNOHANG), 0);
  kill(mine, SIGKILL);
  waitpid(mine, nullptr, 0);
}

} // namespace
} // namespace vod
