// The host program's application object: refuses to run twice, creates the
// main frame (whose creation starts the engine), runs the UI loop, and closes
// the frame on SIGTERM or SIGINT, the way the frame is closed on Windows.
#pragma once

#include <memory>
#include <string>

#include "common/window/windowloop.h"
#include "host/mainframe.h"

namespace vod {

class CVondrelApp {
public:
  // `host_dir`: the folder of the host executable.
  explicit CVondrelApp(std::string host_dir);
  ~CVondrelApp();

  // False when another host runs (its "TarselMain" window exists) or the frame
  // cannot be created: the process should end at once with exit_code(), which
  // is 0 (silently) when our own host runs and 1 (said on stderr and in the
  // log) when another user's process holds the window's name. Call with
  // SIGTERM and SIGINT blocked (WindowLoop::BlockSignals). Main thread.
  bool InitInstance();
  int exit_code() const { return exit_code_; }
  // Runs the UI loop until the frame is closed. Main thread.
  void Run();
  // 0. Main thread.
  int ExitInstance();

private:
  void ReportNameTakenByOthers();

  WindowLoop loop_;
  const std::string host_dir_;
  std::unique_ptr<CMainFrame> frame_;
  int exit_code_ = 0;
};

} // namespace vod
