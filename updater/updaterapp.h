// The TarselUpdater program: one per user (its hidden window "tarsel_updated"
// is the single-instance test), registered in the Run value so it starts at
// logon, checking 5 s after start and then every 2 h. An install cut short by
// a crash is rolled back before anything else happens.
//
// Loop thread (the thread that calls Run).
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/window/window.h"
#include "common/window/windowloop.h"
#include "updater/updatecheckview.h"

namespace vod {

class CUpdaterApp {
public:
  static constexpr const char* kClassName = "tarsel_updated";
  static constexpr const char* kRunKey =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  static constexpr const char* kRunValue = "tarsel_updated";
  static constexpr int kFirstCheckMs = 5000;
  static constexpr int kCheckIntervalMs = 7200000;

  struct Options {
    std::string exe_path;      // this program's file
    std::string folder;        // the install folder (the program's folder)
    std::string registry_root; // the key store holding the Run value
    bool once = false;         // one check now, then exit
    UpdateRun::Config run;     // folder, uid, path, graces, hooks
  };

  // `loop` is not owned and outlives the app.
  CUpdaterApp(WindowLoop* loop, Options options);
  ~CUpdaterApp();

  // Creates the window (false when another updater runs), rolls back an
  // interrupted install, writes the Run value and arms the first check (or,
  // with `once`, queues the check).
  bool InitInstance();
  // Runs the loop until SIGTERM/SIGINT or, with `once`, the end of the check.
  // The exit code: with `once`, 0 updated or current, 1 the check or the
  // run failed; otherwise 0.
  int Run();
  // True when the last run replaced this program's own file (the caller
  // starts the new one).
  bool restart_self() const { return restart_self_; }

private:
  void RegisterRunValue();
  void OnCheckTimer();
  void ReapChildren();

  WindowLoop* loop_;
  Options options_;
  std::unique_ptr<Window> window_;
  CUpdateCheckView view_;
  bool first_tick_ = true;
  int exit_code_ = 0;
  bool restart_self_ = false;
  std::vector<pid_t> children_; // started by us, not yet reaped
};

} // namespace vod
