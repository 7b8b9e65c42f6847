/*
 * Drives the updater from the window loop. InitInstance claims the window name that makes one
 * updater per user, rolls back an interrupted install, writes the Run value and schedules the
 * first check. OnCheckTimer runs one check through the view, keeps the pids of started programs
 * and then either quits (--once, or when this program was replaced) or arms the next check. A 10 s
 * timer reaps those pids.
 */
#include "updater/updaterapp.h"

#include <algorithm>
#include <cstdio>

#include "common/process/processes.h"
#include "engine/base/logging.h"
#include "engine/platform/registry.h"
#include "updater/installer.h"

namespace vod {
namespace {
constexpr uint32_t kCheckTimer = 1;
constexpr uint32_t kReapTimer = 2;
constexpr int kReapIntervalMs = 10000;

// While a run waits (downloads, processes ending) the loop keeps answering.
UpdateRun::Config WithPump(WindowLoop* loop, UpdateRun::Config config) {
  // One pass of the loop with a zero wait; it never blocks the run it is called from.
  config.pump = [loop] { loop->RunOnce(std::chrono::milliseconds(0)); };
  return config;
}
} // namespace

CUpdaterApp::CUpdaterApp(WindowLoop* loop, Options options)
    : loop_(loop), options_(std::move(options)), view_(WithPump(loop_, options_.run)) {}

CUpdaterApp::~CUpdaterApp() {
  // Timers stop first so no callback reaches a half-destroyed app; any children still unreaped get
  // one last try.
  loop_->KillTimers(this);
  ReapChildren();
}

bool CUpdaterApp::InitInstance() {
  window_ = Window::Create(loop_, kClassName, "", nullptr);
  if (!window_)
    return false;
  std::string report;
  // The report is printed whether or not recovery failed, as long as it holds text.
  if (!Installer(options_.folder).Recover(&report))
    LOG(LS_ERROR) << report;
  if (!report.empty()) {
    LOG(LS_WARNING) << "start-up clean-up:\n" << report;
    std::fprintf(stderr, "TarselUpdater: %s", report.c_str());
  }
  RegisterRunValue();
  view_.Create();
  loop_->SetTimer(this, kReapTimer, kReapIntervalMs, [this] { ReapChildren(); });
  if (options_.once)
    loop_->PostTask(this, [this] { OnCheckTimer(); });
  else
    loop_->SetTimer(this, kCheckTimer, kFirstCheckMs, [this] { OnCheckTimer(); });
  return true;
}

void CUpdaterApp::RegisterRunValue() {
  // No rights to the store: registration is skipped silently.
  const std::optional<RegistryKey> key = RegistryKey::Create(options_.registry_root, kRunKey);
  if (!key)
    return;
  const std::optional<std::string> value = key->Query(kRunValue);
  // The value is rewritten only when it is missing or names another path, e.g. after the program
  // moved.
  if (!value || *value != options_.exe_path)
    key->Set(kRunValue, options_.exe_path);
}

void CUpdaterApp::OnCheckTimer() {
  // The 5 s start-up timer is stopped on the first tick; each later interval is armed again at the
  // end of the check.
  if (first_tick_) {
    first_tick_ = false;
    loop_->KillTimer(this, kCheckTimer);
  }
  UpdateRun::Result run;
  const CUpdateCheckView::Outcome outcome = view_.Check(&run);
  // Programs the run started are kept until ReapChildren collects them.
  for (pid_t pid : {run.host_pid, run.browser_pid}) {
    if (pid > 0)
      children_.push_back(pid);
  }
  using O = CUpdateCheckView::Outcome;
  // kNoDescription, kRefused and kFailed all give exit code 1.
  exit_code_ = (outcome == O::kCurrent || outcome == O::kUpdated) ? 0 : 1;
  if (options_.once) {
    std::fprintf(stderr, "TarselUpdater: %s\n", view_.status().c_str());
    loop_->Quit();
    return;
  }
  // No further check is armed; main starts the new file after the loop ends.
  if (outcome == O::kUpdated && run.updater_replaced) {
    restart_self_ = true;
    loop_->Quit();
    return;
  }
  loop_->SetTimer(this, kCheckTimer, kCheckIntervalMs, [this] { OnCheckTimer(); });
}

void CUpdaterApp::ReapChildren() {
  // A pid that ReapChild reports as reaped is dropped; the others are kept for the next 10 s tick.
  children_.erase(
      std::remove_if(children_.begin(), children_.end(), [](pid_t pid) { return ReapChild(pid); }),
      children_.end());
}

int CUpdaterApp::Run() {
  loop_->Run();
  loop_->KillTimers(this);
  // The window is destroyed here, not later with the app, so the name is already free when main
  // calls execv.
  window_.reset(); // the name is free for the next updater
  return options_.once ? exit_code_ : 0;
}

} // namespace vod
