/*
 * Runs shell scripts and programs inside Linux network namespaces made with the ip tool. Each
 * child goes through ForkExec, which joins the namespace by file descriptor in the child only, so
 * the test process stays where it is. RunAndCapture waits for the child and collects its output,
 * while Spawn leaves it running and appends its output to a log. Namespace names carry the
 * creator's process id, which lets SweepStaleNetns remove those whose creator has died.
 */
#include "tests/host/netlab.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vod::test {
namespace {

constexpr char kPrefix[] = "tvd";

// fork + exec with everything prepared before the fork (no allocation after
// it: this process has other threads).
pid_t ForkExec(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int netns_fd, int out_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    envp.push_back(*e);
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0)
    return pid;
  sigset_t none;
  sigemptyset(&none);
  // The child inherits the parent's signal mask; clearing it lets the program receive signals such
  // as the SIGTERM used to stop it.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0)
    _exit(126);
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
  }
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

int RunAndCapture(const std::vector<std::string>& argv, int netns_fd, std::string* output) {
  char path[] = "/tmp/tvd-out-XXXXXX";
  const int out = mkostemp(path, O_CLOEXEC);
  if (out < 0)
    return -1;
  // Unlinked at once: the open descriptor keeps the file usable, and it disappears when closed.
  unlink(path);
  const pid_t pid = ForkExec(argv, {}, netns_fd, out);
  int status = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output != nullptr) {
    // The child wrote through the same open file and its shared offset, so rewind before reading.
    lseek(out, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof(buf))) > 0)
      output->append(buf, static_cast<size_t>(n));
  }
  close(out);
  if (pid <= 0)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool CanUseNetns() {
  return geteuid() == 0 && access("/usr/bin/ip", X_OK) == 0;
}

void SweepStaleNetns() {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr)
    return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, kPrefix, sizeof(kPrefix) - 1) != 0)
      continue;
    // Names look like tvd<pid>-<suffix>, and strtol stops at the dash. ESRCH means no such
    // process, so the creator is gone; any other error keeps the namespace.
    const long pid = std::strtol(e->d_name + sizeof(kPrefix) - 1, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      stale.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : stale)
    Sh("for p in $(ip netns pids " + name + "); do kill -9 $p; done; ip netns del " + name);
}

int Sh(const std::string& script, std::string* output) {
  return RunAndCapture({"/bin/sh", "-c", script}, -1, output);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const pid_t rc = waitpid(pid, status, WNOHANG);
    if (rc == pid)
      return true;
    // EINTR retries; any other error, such as a pid that is not a child, gives false.
    if (rc < 0 && errno != EINTR)
      return false;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

NetNs::NetNs(const std::string& suffix)
    : name_(std::string(kPrefix) + std::to_string(getpid()) + "-" + suffix) {
  // Loopback starts down in a new namespace; ok_ needs both steps to succeed.
  ok_ = Sh("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up") == 0;
}

NetNs::~NetNs() {
  if (!ok_)
    return;
  // Processes still inside are killed before the name is deleted.
  Sh("for p in $(ip netns pids " + name_ + "); do kill -9 $p; done; ip netns del " + name_);
}

int NetNs::Exec(const std::string& script, std::string* output) const {
  const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  const int rc = RunAndCapture({"/bin/sh", "-c", script}, fd, output);
  close(fd);
  return rc;
}

pid_t NetNs::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log_file) const {
  const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  // If the log cannot be opened, out is -1 and the child keeps the test's own output.
  const int out = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ForkExec(argv, env, fd, out);
  close(fd);
  if (out >= 0)
    close(out);
  return pid;
}

bool NetNs::Enter() const {
  const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // setns moves only the calling thread, so this is meant for a thread of its own.
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

} // namespace vod::test
