/*
 * Starts programs for the namespace labs and cleans up after them. FindProgram resolves names to
 * absolute paths, because ForkExec calls execve, which does not search PATH. ForkExec builds every
 * array before fork; the child then only resets its signal mask, enters the namespace opened by
 * OpenNamespace, rewires its standard streams and execs. RunCapture adds an unlinked temporary
 * file for output. KillAllIn and SweepStaleNamespaces drive the ip tool through RunCapture, using
 * the namespace files under /run/netns.
 */
#include "tests/support/netlab/labexec.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vod::test::labexec {
namespace {

// Named network namespaces appear as files with their names in this folder; the path is built by
// plain concatenation.
constexpr char kNetnsDir[] = "/run/netns/";

} // namespace

// PATH entries come first, then the sbin and bin folders appended as fallbacks, so tools such as
// ip are found even when PATH lacks sbin. Entries are tried in order and empty ones are skipped.
// Example: PATH "/opt/x" with name "ip" tries /opt/x/ip, then /usr/sbin/ip, /sbin/ip and so on.
std::string FindProgram(const std::string& name) {
  if (name.empty() || name[0] == '/')
    return name;
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find(':', start);
    // With end == npos the length is npos, so the last entry takes the rest of the string.
    const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return "";
}

int OpenNamespace(const std::string& ns) {
  return open((std::string(kNetnsDir) + ns).c_str(), O_RDONLY | O_CLOEXEC);
}

pid_t ForkExec(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int netns_fd, int in_fd, int out_fd, int err_fd) {
  if (argv.empty() || argv[0].empty())
    return -1;
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    envp.push_back(*e);
  // The added entries follow the inherited ones rather than replacing entries of the same name.
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  // The parent returns here with the child's pid, or -1 when fork failed.
  if (pid != 0)
    return pid;
  sigset_t none;
  sigemptyset(&none);
  // A signal mask blocked by the calling thread is inherited through fork and exec, so the child
  // clears it before running the program.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exit code 126 marks a failure to enter the namespace and 127 a failed exec, so the two can be
  // told apart in the wait status.
  if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0)
    _exit(126);
  if (in_fd >= 0)
    dup2(in_fd, 0);
  if (out_fd >= 0)
    dup2(out_fd, 1);
  if (err_fd >= 0)
    dup2(err_fd, 2);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

int RunCapture(const std::vector<std::string>& argv, const std::string& ns, std::string* output) {
  int netns_fd = -1;
  if (!ns.empty() && (netns_fd = OpenNamespace(ns)) < 0)
    return -1;
  // The file is unlinked at once and lives on only as the descriptor. The child gets it as both
  // output and error, so the two share one file offset and land in write order.
  char path[] = "/tmp/tvl-out-XXXXXX";
  const int out = mkostemp(path, O_CLOEXEC);
  if (out < 0) {
    if (netns_fd >= 0)
      close(netns_fd);
    return -1;
  }
  unlink(path);
  const pid_t pid = ForkExec(argv, {}, netns_fd, -1, out, out);
  if (netns_fd >= 0)
    close(netns_fd);
  int status = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output != nullptr) {
    output->clear();
    // The child's writes moved the shared offset to the end, so the file is rewound before
    // reading.
    lseek(out, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof(buf))) != 0) {
      if (n < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      output->append(buf, static_cast<size_t>(n));
    }
  }
  close(out);
  // A fork failure returns -1 even though *output has already been cleared.
  if (pid <= 0)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the `ip netns pids` output as one decimal pid per line; lines that do not parse to a
// positive number are skipped.
void KillAllIn(const std::string& ns) {
  std::string pids;
  RunCapture({FindProgram("ip"), "netns", "pids", ns}, "", &pids);
  size_t at = 0;
  while (at < pids.size()) {
    const long pid = std::strtol(pids.c_str() + at, nullptr, 10);
    if (pid > 0)
      kill(static_cast<pid_t>(pid), SIGKILL);
    const size_t nl = pids.find('\n', at);
    if (nl == std::string::npos)
      break;
    at = nl + 1;
  }
}

// Matches names that start with prefix followed by a pid. kill(pid, 0) failing with ESRCH means no
// such process exists, so the namespace is left from a run that is gone; a process that exists but
// cannot be signalled is not treated as gone. Names are collected first and deleted only after
// closedir.
void SweepStaleNamespaces(const std::string& prefix) {
  DIR* dir = opendir(kNetnsDir);
  if (dir == nullptr)
    return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
      continue;
    const long pid = std::strtol(e->d_name + prefix.size(), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      stale.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& ns : stale) {
    KillAllIn(ns);
    RunCapture({FindProgram("ip"), "netns", "del", ns}, "", nullptr);
  }
}

} // namespace vod::test::labexec
