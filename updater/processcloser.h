// Finds and ends the processes that stand in the way of an install: the host
// (always) and the browsers that have a plug-in file mapped. Only processes of
// one user (ours) are looked at or touched. Each is asked to stop with SIGTERM
// and given time (the host removes its router port mappings on the way out)
// before SIGKILL. Processes are held by pidfd from the moment they are found,
// so a recycled pid is never signalled.
//
// Any thread; blocking.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vod {

class ProcessCloser {
public:
  // Looks only at processes whose real uid is `uid`.
  explicit ProcessCloser(uid_t uid) : uid_(uid) {}

  // Live processes of our user whose executable name is `name` (compared as
  // SameExecutableName does).
  std::vector<pid_t> FindByName(std::string_view name) const;

  // Live processes of our user that have one of `paths` mapped (compared by
  // device and inode, so a renamed or linked file still counts). Paths that do
  // not exist are ignored. Reads /proc/<pid>/maps; nothing is deleted or
  // opened for writing to find out.
  std::vector<pid_t> FindMapping(const std::vector<std::string>& paths) const;

  // Sends SIGTERM to each of `pids`, waits up to `grace` for them to end,
  // then sends SIGKILL to the rest and waits up to 5 s more. `pump`, when
  // set, runs about every 100 ms while waiting. True when all have ended.
  // Children of the caller are not reaped here.
  bool Terminate(const std::vector<pid_t>& pids, std::chrono::milliseconds grace,
                 const std::function<void()>& pump = nullptr) const;

  // The real uid of process `pid`; -1 when it cannot be read.
  static long RealUid(pid_t pid);

private:
  uid_t uid_;
};

} // namespace vod
