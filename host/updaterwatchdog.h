// Keeps the updater running: each check starts "TarselUpdater" from the host's
// folder when no process of that name runs. A missing or unstartable file
// fails silently; the next check tries again.
#pragma once

#include <string>
#include <sys/types.h>

namespace vod {

class CUpdaterWatchdog {
public:
  // The name compared with every process's executable name.
  static constexpr const char* kUpdaterName = "TarselUpdater.exe";
  // The file started from the host's folder.
  static constexpr const char* kUpdaterFile = "TarselUpdater";

  explicit CUpdaterWatchdog(std::string host_dir) : host_dir_(std::move(host_dir)) {}
  // Reaps the updater this watchdog started, if it has ended.
  ~CUpdaterWatchdog();
  CUpdaterWatchdog(const CUpdaterWatchdog&) = delete;
  CUpdaterWatchdog& operator=(const CUpdaterWatchdog&) = delete;

  // One check. True when it started the updater. UI thread.
  bool Check();

private:
  std::string host_dir_;
  pid_t child_ = -1; // the updater we started and have not reaped yet
};

} // namespace vod
