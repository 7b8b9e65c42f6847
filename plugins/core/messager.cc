/*
 * Keeps the host program running and watches for it to become ready, all on the shared loop
 * thread. Create queues OnCreate once; OnCreate starts the host if needed and arms a 2500 ms
 * keep-alive timer and a 2000 ms readiness timer. The readiness timer looks for the host's main
 * window and its child with the ready text, then stops itself and calls the callback. Destroy runs
 * synchronously on the loop, dropping this object's tasks and timers so none runs after it is
 * gone.
 */
#include "plugins/core/messager.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/window/windowclient.h"
#include "engine/base/logging.h"
#include "engine/platform/ticks.h"
#include "plugins/core/hostprocess.h"
#include "plugins/core/messengerloop.h"

namespace vod {
namespace {

constexpr char kHostWindowClass[] = "TarselMain";
constexpr char kHostReadyText[] = "rezuvaze";
constexpr char kHostExecutable[] = "Tarsel";
constexpr uint32_t kKeepAliveTimer = 1;
constexpr uint32_t kReadinessTimer = 2;
constexpr int kKeepAliveMs = 2500;
constexpr int kReadinessMs = 2000;
constexpr int32_t kRecentMs = 10000;
constexpr int kStartWaitMs = 2000;
// A window lookup answers at once unless the host's socket is stuck; do not
// let a stuck host hold the loop much longer than a start would.
constexpr std::chrono::milliseconds kLookupTimeout{2000};

} // namespace

CMessager::CMessager(MessengerLoop* loop, std::string folder, CMsgCallback* callback)
    : loop_(loop), folder_(std::move(folder)), callback_(callback), last_seen_(Time()) {}

CMessager::~CMessager() {
  Destroy();
}

void CMessager::Create() {
  // Repeat calls are ignored, so at most one OnCreate is queued per messenger.
  if (create_posted_)
    return;
  create_posted_ = true;
  loop_->Post(this, [this] { OnCreate(); });
}

void CMessager::Destroy() {
  loop_->RunSync([this] {
    loop_->loop()->ClearTasks(this);
    loop_->loop()->KillTimer(this, kKeepAliveTimer);
    loop_->loop()->KillTimer(this, kReadinessTimer);
  });
}

void CMessager::OnCreate() {
  EnsureHostRunning(false);
  WindowLoop* loop = loop_->loop();
  loop->SetTimer(this, kKeepAliveTimer, kKeepAliveMs, [this] { EnsureHostRunning(true); });
  loop->SetTimer(this, kReadinessTimer, kReadinessMs, [this] { OnReadinessTimer(); });
}

void CMessager::OnReadinessTimer() {
  if (!IsHostReady())
    return;
  // The timer is killed before the callback so readiness is reported only once.
  loop_->loop()->KillTimer(this, kReadinessTimer);
  if (callback_ != nullptr)
    callback_->OnHostReady();
}

bool CMessager::IsHostReady() const {
  const std::optional<WindowHandle> frame = FindWindow(kHostWindowClass, kLookupTimeout);
  return frame && FindWindowEx(*frame, kHostReadyText, kLookupTimeout).has_value();
}

bool CMessager::EnsureHostRunning(bool recent_check) {
  if (IsOwnProcessRunning(kHostExecutable)) {
    last_seen_ = Time();
    return true;
  }
  // E.g. a host seen at t=0 and gone at the tick at t=7500 is not restarted; at t=12500 the gap
  // exceeds 10000 ms and a start is tried.
  if (recent_check && TimeSince(last_seen_) <= kRecentMs)
    return true;
  // With no folder there is no path to start, so the host counts as running.
  if (folder_.empty())
    return true;
  int error = 0;
  const pid_t pid = StartDetached(folder_ + kHostExecutable, &error);
  if (pid < 0) {
    LOG(LS_WARNING) << "cannot start " << folder_ << kHostExecutable << ": "
                    << std::strerror(error);
    return false;
  }
  // Blocks up to 2000 ms unless the started process ends sooner.
  WaitForProcessExit(pid, kStartWaitMs);
  // Looks for the window up to nine times, sleeping 100, 200, up to 900 ms in between.
  for (int d = 100; d <= 900; d += 100) {
    if (FindWindow(kHostWindowClass, kLookupTimeout))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
  }
  return false;
}

} // namespace vod
