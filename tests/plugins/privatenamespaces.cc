/*
 * Moves the test process into new network, mount and PID namespaces, entering a user namespace
 * first when not root, then forks so the child is the PID namespace's first process. The parent
 * only waits and passes on the child's exit. g_private records success for InPrivateNamespaces.
 */
#include "tests/plugins/privatenamespaces.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vod::test {
namespace {

bool g_private = false;

bool WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// An unprivileged user maps itself to itself in a user namespace of its own.
bool EnterUserNamespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER) != 0)
    return false;
  // An unprivileged process must deny setgroups before it may write gid_map.
  WriteText("/proc/self/setgroups", "deny");
  // Maps the single id to itself, such as "1000 1000 1" for uid 1000.
  return WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

} // namespace

bool EnterPrivateNamespaces() {
  if (geteuid() != 0 && !EnterUserNamespace())
    return false;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0)
    return false;
  // Flushed so output still buffered is not written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0)
    return false;
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // _Exit skips exit handlers and flushing; a child ended by a signal maps to 128 plus the
    // signal number.
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  // Private propagation keeps the new /proc mount from reaching the outer namespace; the fresh
  // proc shows only this PID namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "private namespaces: cannot mount /proc\n");
    std::_Exit(1);
  }
  g_private = true;
  return true;
}

bool InPrivateNamespaces() {
  return g_private;
}

} // namespace vod::test
