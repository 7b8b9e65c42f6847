/*
 * Finds and ends processes of one real uid by reading /proc. FindByName filters the shared process
 * search by the real uid in /proc/<pid>/status. FindMapping turns each path into a (device, inode)
 * pair and reads every other live process's maps for a match. Terminate opens a pidfd per pid,
 * checks the uid again, sends SIGTERM, waits for the grace period, sends SIGKILL to those left and
 * waits up to 5 s more. WaitAll does the waiting by polling the pidfds and closing each one whose
 * process has ended.
 */
#include "updater/processcloser.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/process/processes.h"
#include "engine/base/logging.h"

namespace vod {
namespace {

// Debian 12's <sys/pidfd.h> lacks C++ linkage; the system calls are direct.
int PidfdOpen(pid_t pid) {
  // Flags 0; the syscall returns -1 when the pid no longer names a process, and Terminate then
  // skips that pid.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void PidfdSignal(int fd, int signal) {
  // The result is ignored: a process that has already ended is seen as ended by the wait that
  // follows.
  syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return pids;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    // Entries such as "." or "self" are skipped: strtol leaves end on a non-digit, or the value is
    // 0.
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0')
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

// (device, inode) as /proc/<pid>/maps writes them: "major:minor" in hex.
using FileId = std::pair<dev_t, ino_t>;

bool MapsAny(pid_t pid, const std::set<FileId>& files) {
  // A process that ended or whose maps cannot be read gives an empty stream, so the result is
  // false.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev inode [path]
    std::istringstream fields(line);
    std::string address, perms, offset, dev;
    unsigned long long inode = 0;
    // Lines with inode 0 (anonymous memory, heap, stack) are skipped.
    if (!(fields >> address >> perms >> offset >> dev >> inode) || inode == 0)
      continue;
    unsigned int major = 0, minor = 0;
    // The device field is hex: "fd:01" gives major 253, minor 1, which makedev joins to compare
    // with st_dev from stat.
    if (std::sscanf(dev.c_str(), "%x:%x", &major, &minor) != 2)
      continue;
    if (files.count({makedev(major, minor), static_cast<ino_t>(inode)}) != 0)
      return true;
  }
  return false;
}

bool IsLive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may itself hold spaces or ')', so the state is taken two
  // characters after the last ')': in "42 (a) b) S 1", that is 'S'. A line that is empty or too
  // short counts as not live.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size())
    return false;
  const char state = stat[paren + 2];
  // Zombie and dead processes are excluded.
  return state != 'Z' && state != 'X' && state != 'x';
}

// Waits until every pidfd in `fds` (-1 = done) reports the end of its
// process, or `timeout` passes. A child of ours that ended stays a zombie
// for its parent's own reaping.
void WaitAll(std::vector<int>& fds, std::chrono::milliseconds timeout,
             const std::function<void()>& pump) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> pfds;
    for (int fd : fds) {
      if (fd >= 0)
        pfds.push_back({fd, POLLIN, 0});
    }
    if (pfds.empty())
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // At most 100 ms per poll, so pump runs about that often even while nothing ends; EINTR just
    // starts another round.
    const int rc =
        poll(pfds.data(), pfds.size(), static_cast<int>(std::min<long>(left.count(), 100)));
    // On any other poll error the wait gives up and leaves the remaining descriptors open;
    // Terminate then treats those processes as not yet ended.
    if (rc < 0 && errno != EINTR)
      return;
    // pfds holds only the open descriptors, so its indices do not match fds; each open one is
    // polled again with a zero timeout instead of reading revents back.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0)
        continue;
      pollfd p{fds[i], POLLIN, 0};
      // A pidfd becomes readable when its process ends; -1 marks it done for the next round and
      // for Terminate.
      if (poll(&p, 1, 0) == 1) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (pump)
      pump();
  }
}

} // namespace

long ProcessCloser::RealUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Uid:" is followed by the real, effective, saved and file-system uids; only the first, the
    // real one, is read: "Uid:\t1000\t1000\t1000\t1000" gives 1000.
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long uid = -1;
      // If no number follows, uid stays -1.
      fields >> uid;
      return uid;
    }
  }
  return -1;
}

std::vector<pid_t> ProcessCloser::FindByName(std::string_view name) const {
  std::vector<pid_t> found;
  for (pid_t pid : FindProcesses(name)) {
    if (RealUid(pid) == static_cast<long>(uid_))
      found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> ProcessCloser::FindMapping(const std::vector<std::string>& paths) const {
  std::set<FileId> files;
  for (const std::string& path : paths) {
    // stat follows symbolic links, so a link counts as the file it points to; paths that fail stat
    // are dropped.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
      files.insert({st.st_dev, st.st_ino});
  }
  std::vector<pid_t> found;
  // With no existing path, no process is read at all.
  if (files.empty())
    return found;
  const pid_t self = getpid();
  for (pid_t pid : AllPids()) {
    // The updater itself is never listed. The uid and state checks come before the costlier read
    // of the maps file.
    if (pid != self && RealUid(pid) == static_cast<long>(uid_) && IsLive(pid) &&
        MapsAny(pid, files))
      found.push_back(pid);
  }
  return found;
}

bool ProcessCloser::Terminate(const std::vector<pid_t>& pids, std::chrono::milliseconds grace,
                              const std::function<void()>& pump) const {
  std::vector<int> fds;
  std::vector<pid_t> held;
  for (pid_t pid : pids) {
    const int fd = PidfdOpen(pid);
    if (fd < 0)
      continue; // already gone
    // Checked again through the held descriptor's pid: it cannot be reused
    // while we hold it.
    if (RealUid(pid) != static_cast<long>(uid_)) {
      close(fd);
      continue;
    }
    // fds and held stay index-aligned, so held[i] names the process behind fds[i] in the warning
    // below.
    fds.push_back(fd);
    held.push_back(pid);
    LOG(LS_INFO) << "asking process " << pid << " to stop";
    PidfdSignal(fd, SIGTERM);
  }
  WaitAll(fds, grace, pump);
  // Every descriptor still open after the grace period belongs to a process that has not ended.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] >= 0) {
      LOG(LS_WARNING) << "process " << held[i] << " did not stop in time; killing it";
      PidfdSignal(fds[i], SIGKILL);
    }
  }
  WaitAll(fds, std::chrono::seconds(5), pump);
  bool all = true;
  // Descriptors still open after the 5 s wait mean those processes outlived SIGKILL; they are
  // closed and the result is false.
  for (int fd : fds) {
    if (fd >= 0) {
      all = false;
      close(fd);
    }
  }
  // Pids that were already gone or belong to another uid were never held, so they do not make the
  // result false.
  return all;
}

} // namespace vod
