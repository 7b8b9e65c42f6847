/*
 * Runs a helper program without a shell and captures its output. RunSubprocess makes two
 * close-on-exec pipes and spawns the program with standard input from /dev/null and its output and
 * errors on the pipes' write ends. The parent then closes those ends, so the read ends report end
 * of file once the child and its descendants let go. Drain polls both read ends until each closes
 * or the deadline passes. On a timeout the child is SIGKILLed, and every started child is reaped
 * with a blocking waitpid.
 */
#include "tests/support/media/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace vod::test {
namespace {

// Closes whichever end of the pair is open and marks both -1, so a pair only half made by a failed
// pipe2 can be passed in safely.
void CloseBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0)
      close(fds[i]);
    fds[i] = -1;
  }
}

// Reads both pipes until they close or the deadline passes.
bool Drain(int out_fd, int err_fd, std::chrono::steady_clock::time_point deadline,
           SubprocessResult* result) {
  // A pipe leaves the poll set when its fd is set to -1, which poll ignores; that happens once
  // read returns 0 or fails with something other than EINTR. Returns false when the remaining time
  // runs out or poll fails other than with EINTR, and RunSubprocess treats both as a timeout.
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result->out, &result->err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // The wait is recomputed each round from the deadline, so the total never exceeds the timeout;
    // a remainder under a millisecond truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  return true;
}

} // namespace

SubprocessResult RunSubprocess(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) {
  SubprocessResult result;
  if (argv.empty())
    return result;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    CloseBoth(out_pipe);
    CloseBoth(err_pipe);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The dup2 copies onto 1 and 2 are not close-on-exec, so they survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must close, or the read ends would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  result.started = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!Drain(out_pipe[0], err_pipe[0], deadline, &result)) {
    kill(pid, SIGKILL);
    result.timed_out = true;
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_code is set only for a normal exit; a child ended by a signal keeps -1.
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  return result;
}

// A name containing a slash is checked directly. Otherwise each PATH entry is tried in order, or
// /usr/bin then /bin when PATH is unset, and empty entries are skipped.
bool ProgramExists(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

} // namespace vod::test
