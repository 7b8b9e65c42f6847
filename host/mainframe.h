// The host's hidden main frame: the top-level window of class "TarselMain"
// that the plug-ins look for, holding the view and the updater watchdog's
// timer. Its existence is also what keeps a second host from starting.
//
// Owns the window, the view and the watchdog; runs on the UI (loop) thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/window/window.h"
#include "common/window/windowloop.h"
#include "host/childview.h"
#include "host/updaterwatchdog.h"

namespace vod {

class CMainFrame : public WindowProcedure {
public:
  static constexpr const char* kClassName = "TarselMain";
  static constexpr const char* kTitle = "vondrel";
  static constexpr uint32_t kWmClose = 0x0010;
  static constexpr uint32_t kUpdaterTimer = 1;
  static constexpr int kUpdaterIntervalMs = 60000;

  // `loop` is not owned and outlives the frame; `host_dir` is the host's folder
  // (the engine library and the updater live there).
  CMainFrame(WindowLoop* loop, std::string host_dir);
  ~CMainFrame() override;
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Creates the "TarselMain" window, then the view (the whole start-up runs
  // inside), then the watchdog timer. False when the class name is held by
  // another process (or the window cannot be created).
  bool LoadFrame();
  // Closes the frame: the view is destroyed (shutdown sequence), the timer
  // stopped and the window removed; then the loop is asked to quit. Idempotent.
  void DestroyWindow();

  // WM_CLOSE closes the frame (after the reply); everything else, WM_COPYDATA
  // included, gets the default result 0.
  int64_t OnWindowMessage(const WindowMessage& message) override;

private:
  void OnTimer(uint32_t id);

  WindowLoop* loop_;
  const std::string host_dir_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<CChildView> view_;
  CUpdaterWatchdog watchdog_;
};

} // namespace vod
