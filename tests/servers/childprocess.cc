/*
 * Runs one child with stdin from /dev/null and stdout and stderr in a log file, then tracks it by
 * pid. Exited polls without blocking and remembers the reaped status, Stop signals and polls until
 * a deadline, and the destructor kills and reaps a child still running. Output reads the log back.
 */
#include "tests/servers/childprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vod::test {

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !Exited()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_file) {
  log_file_ = log_file;
  reaped_ = false;
  status_ = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // stderr becomes a copy of the log descriptor, so both streams share one open file and offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child starts with no signal blocked, whatever the test thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp searches PATH for argv[0], and the child gets this process's environment.
  const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // With pid_ at -1, Exited reports true and Stop false.
  if (rc != 0)
    pid_ = -1;
  return rc == 0;
}

bool ChildProcess::Exited(int* status) {
  if (pid_ <= 0)
    return true;
  // Once reaped the pid is never waited on again, since it may be reused; the stored status is
  // returned instead.
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
    reaped_ = true;
  if (reaped_ && status != nullptr)
    *status = status_;
  return reaped_;
}

bool ChildProcess::Stop(int sig, std::chrono::milliseconds timeout, int* status) {
  if (pid_ <= 0)
    return false;
  if (!Exited())
    kill(pid_, sig);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!Exited(status)) {
    // On timeout it returns false without a further signal, and the child may still be running.
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ChildProcess::Output() const {
  std::ifstream in(log_file_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace vod::test
