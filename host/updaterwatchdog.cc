#include "host/updaterwatchdog.h"

#include "common/process/processes.h"

namespace vod {

CUpdaterWatchdog::~CUpdaterWatchdog() {
  if (child_ > 0)
    ReapChild(child_);
}

bool CUpdaterWatchdog::Check() {
  // An updater we started and that has ended would otherwise linger as a
  // zombie of ours.
  if (child_ > 0 && ReapChild(child_))
    child_ = -1;
  if (IsProcessRunning(kUpdaterName))
    return false;
  const pid_t pid = SpawnDetached(host_dir_ + "/" + kUpdaterFile, {});
  if (pid <= 0)
    return false;
  child_ = pid;
  return true;
}

} // namespace vod
