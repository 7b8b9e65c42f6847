/*
 * Creates the hidden top-level window, then the view whose creation runs the whole host start-up,
 * then the updater timer. DestroyWindow tears these down and asks the loop to quit, with window_
 * as the once-only guard.
 */
#include "host/mainframe.h"

#include "engine/base/logging.h"

namespace vod {

CMainFrame::CMainFrame(WindowLoop* loop, std::string host_dir)
    : loop_(loop), host_dir_(std::move(host_dir)), watchdog_(host_dir_) {}

CMainFrame::~CMainFrame() {
  DestroyWindow();
}

bool CMainFrame::LoadFrame() {
  LOG(LS_INFO) << "CMainFrame::PreCreateWindow:创建TarselMain窗口.";
  window_ = Window::Create(loop_, kClassName, kTitle, this);
  if (!window_)
    return false;
  view_ = std::make_unique<CChildView>(host_dir_);
  view_->Create(window_.get());
  loop_->SetTimer(this, kUpdaterTimer, kUpdaterIntervalMs, [this] { OnTimer(kUpdaterTimer); });
  return true;
}

void CMainFrame::DestroyWindow() {
  if (!window_)
    return;
  // Timers and queued tasks are dropped first, so none of them runs against a view that is being
  // destroyed.
  loop_->KillTimers(this);
  loop_->ClearTasks(this);
  if (view_) {
    view_->Destroy();
    view_.reset();
  }
  window_.reset();
  loop_->Quit();
}

int64_t CMainFrame::OnWindowMessage(const WindowMessage& message) {
  if (message.message == kWmClose) {
    // Not inside the message: its sender gets the reply before the frame goes.
    loop_->PostTask(this, [this] { DestroyWindow(); });
  }
  return 0;
}

void CMainFrame::OnTimer(uint32_t id) {
  if (id == kUpdaterTimer)
    watchdog_.Check();
}

} // namespace vod
