/*
 * Manages single network namespaces named "tvd<pid>-<suffix>", with shell helpers for the root
 * namespace or one namespace and the same RunCapture, OpenNamespace and ForkExec path NetLab uses.
 * Unlike NetLab, Spawn keeps no record of children, so callers reap them, for example with
 * WaitExit.
 */
#include "tests/support/netlab/netns.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/netlab/labexec.h"

namespace vod::test {
namespace {

constexpr char kPrefix[] = "tvd";

} // namespace

bool CanUseNetns() {
  // Only the fixed path /usr/bin/ip is checked, not a PATH search.
  return geteuid() == 0 && access("/usr/bin/ip", X_OK) == 0;
}

void SweepStaleNetns() {
  labexec::SweepStaleNamespaces(kPrefix);
}

int Sh(const std::string& script, std::string* output) {
  return labexec::RunCapture({"/bin/sh", "-c", script}, "", output);
}

// Checks once before looking at the deadline, so a zero timeout still reaps a child that has
// already ended. EINTR is retried; any other error returns false. Polls every 5 ms.
bool WaitExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const pid_t rc = waitpid(pid, status, WNOHANG);
    if (rc == pid)
      return true;
    if (rc < 0 && errno != EINTR)
      return false;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

NetNs::NetNs(const std::string& suffix)
    : name_(std::string(kPrefix) + std::to_string(getpid()) + "-" + suffix) {
  // `ip -n` runs the loopback step inside the new namespace; ok_ is true only if both steps
  // succeed.
  ok_ = Sh("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up") == 0;
}

NetNs::~NetNs() {
  if (!ok_)
    return;
  // Every pid inside gets SIGKILL before the delete; the script's status is ignored.
  Sh("for p in $(ip netns pids " + name_ + "); do kill -9 $p; done; ip netns del " + name_);
}

int NetNs::Exec(const std::string& script, std::string* output) const {
  return labexec::RunCapture({"/bin/sh", "-c", script}, name_, output);
}

pid_t NetNs::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log_file) const {
  const int fd = labexec::OpenNamespace(name_);
  if (fd < 0)
    return -1;
  const int out = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The pid is not tracked; the caller must stop and reap it.
  const pid_t pid = labexec::ForkExec(argv, env, fd, -1, out, out);
  close(fd);
  if (out >= 0)
    close(out);
  return pid;
}

bool NetNs::Enter() const {
  const int fd = labexec::OpenNamespace(name_);
  if (fd < 0)
    return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

} // namespace vod::test
