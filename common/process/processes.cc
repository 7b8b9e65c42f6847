/*
 * Finds this user's live processes by program name through /proc, and starts and reaps detached
 * children with posix_spawn and waitpid. FindProcesses walks the numeric /proc entries and keeps
 * those owned by the effective uid. It compares first the command name and then the executable's
 * link target with SameExecutableName, and drops zombies by the state letter in stat.
 * SpawnDetached resets the child's signal mask and dispositions and gives it a new session;
 * ReapChild is the non-blocking wait that goes with it.
 */
#include "common/process/processes.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vod {
namespace {

// Strips any directory and a case-insensitive ".exe" suffix, so "/opt/x/Tarsel.EXE" becomes
// "Tarsel"; a name that is exactly ".exe" becomes empty.
std::string_view ProgramName(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.size() >= 4) {
    const std::string_view ext = name.substr(name.size() - 4);
    if (ext[0] == '.' && std::tolower(static_cast<unsigned char>(ext[1])) == 'e' &&
        std::tolower(static_cast<unsigned char>(ext[2])) == 'x' &&
        std::tolower(static_cast<unsigned char>(ext[3])) == 'e')
      name.remove_suffix(4);
  }
  return name;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter follows the last ')' of /proc/<pid>/stat (the command name
// inside the parentheses may itself hold parentheses or blanks).
bool IsLive(const std::string& dir) {
  const std::string stat = ReadFirstLine(dir + "/stat");
  const size_t paren = stat.rfind(')');
  // paren + 2 skips ") " to reach the state letter; a line too short to hold it, including an
  // empty line from a process that has vanished, counts as not live.
  if (paren == std::string::npos || paren + 2 >= stat.size())
    return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

} // namespace

bool SameExecutableName(std::string_view a, std::string_view b) {
  a = ProgramName(a);
  b = ProgramName(b);
  // An empty base name matches nothing, not even another empty one.
  if (a.empty() || a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::vector<pid_t> FindProcesses(std::string_view name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only entries whose whole name is a positive decimal number are processes; "self" and other
    // entries are skipped.
    if (pid <= 0 || *end != '\0')
      continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // Another user's program of the same name is not ours to count or close.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid())
      continue;
    bool match = SameExecutableName(ReadFirstLine(dir + "/comm"), name);
    if (!match) {
      // The command name is cut at 15 characters; the executable's path is not
      // (but is unreadable for other users' processes).
      char exe[PATH_MAX];
      const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof(exe) - 1);
      match = n > 0 && SameExecutableName(std::string_view(exe, static_cast<size_t>(n)), name);
    }
    if (match && IsLive(dir))
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

bool IsProcessRunning(std::string_view name) {
  return !FindProcesses(name).empty();
}

pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& args, int* error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // Our own blocked signals (the host takes SIGTERM through its loop) must not
  // leak into the child.
  posix_spawnattr_setsigmask(&attr, &none);
  // defaults lists every signal except SIGKILL and SIGSTOP, whose actions cannot be changed, so
  // the child starts with default handling even for signals this process ignores.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno; that value goes to *error and
  // the returned pid is -1.
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (error != nullptr)
    *error = rc;
  return rc == 0 ? pid : -1;
}

bool ReapChild(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // waitpid returns 0 while the child is still running; a pid (exit collected) or -1 (for example
  // ECHILD) both count as ended.
  return rc != 0;
}

} // namespace vod
