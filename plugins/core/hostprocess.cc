#include "plugins/core/hostprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process/processes.h"

namespace vod {
namespace {

// What the two forks report back, each through a pipe of its own (one pipe
// would let the grandchild's errno arrive before the middle's pid): the
// grandchild's pid, and, only when exec failed, its errno.
struct StartReport {
  int32_t pid = -1;
  int32_t exec_errno = 0;
};

bool ReadFull(int fd, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs in the grandchild: only async-signal-safe calls from here on.
[[noreturn]] void ExecHost(const char* path, char* const argv[], int devnull, int report) {
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP)
      signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  dup2(devnull, STDIN_FILENO);
  dup2(devnull, STDOUT_FILENO);
  dup2(devnull, STDERR_FILENO);
  // Everything else the browser had open stays with the browser.
  syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  execv(path, argv);
  const int32_t err = errno;
  (void)!write(report, &err, sizeof(err));
  _exit(127);
}

} // namespace

long ProcessUid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      try {
        return std::stol(line.substr(4));
      } catch (...) {
        return -1;
      }
    }
  }
  return -1;
}

bool IsOwnProcessRunning(std::string_view name) {
  const long me = static_cast<long>(getuid());
  for (pid_t pid : FindProcesses(name)) {
    if (ProcessUid(pid) == me)
      return true;
  }
  return false;
}

pid_t StartDetached(const std::string& path, int* error) {
  auto fail = [error](int e) {
    if (error != nullptr)
      *error = e;
    return pid_t{-1};
  };
  // Everything the children use is made before fork: after it only
  // async-signal-safe calls are allowed in a threaded process.
  std::string arg0 = path;
  char* const argv[] = {arg0.data(), nullptr};
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0)
    return fail(errno);
  int report[2];
  int exec_report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    close(devnull);
    return fail(e);
  }
  if (pipe2(exec_report, O_CLOEXEC) != 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    close(devnull);
    return fail(e);
  }
  const pid_t middle = fork();
  if (middle == 0) {
    close(report[0]);
    close(exec_report[0]);
    setsid();
    const pid_t host = fork();
    if (host == 0)
      ExecHost(path.c_str(), argv, devnull, exec_report[1]);
    const int32_t pid = host;
    (void)!write(report[1], &pid, sizeof(pid));
    _exit(host > 0 ? 0 : 1);
  }
  const int fork_errno = errno;
  close(report[1]);
  close(exec_report[1]);
  close(devnull);
  if (middle < 0) {
    close(report[0]);
    close(exec_report[0]);
    return fail(fork_errno);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  StartReport r;
  const bool have_pid = ReadFull(report[0], &r.pid, sizeof(r.pid)) && r.pid > 0;
  close(report[0]);
  // The exec pipe reaches end-of-file when exec succeeded (close-on-exec) and
  // carries the errno when it failed.
  const bool exec_failed =
      have_pid && ReadFull(exec_report[0], &r.exec_errno, sizeof(r.exec_errno));
  close(exec_report[0]);
  if (!have_pid)
    return fail(EAGAIN);
  if (exec_failed)
    return fail(r.exec_errno);
  if (error != nullptr)
    *error = 0;
  return r.pid;
}

bool WaitForProcessExit(pid_t pid, int timeout_ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0)
    return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  close(fd);
  return rc > 0;
}

} // namespace vod
