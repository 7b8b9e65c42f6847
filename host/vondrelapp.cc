#include "host/vondrelapp.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "common/window/windowclient.h"
#include "engine/base/logging.h"

namespace vod {

CVondrelApp::CVondrelApp(std::string host_dir) : host_dir_(std::move(host_dir)) {}

CVondrelApp::~CVondrelApp() {
  frame_.reset();
}

bool CVondrelApp::InitInstance() {
  if (FindWindow(CMainFrame::kClassName))
    return false;
  frame_ = std::make_unique<CMainFrame>(&loop_, host_dir_);
  LOG(LS_INFO) << "CVondrelApp::InitInstance"
               << ": "
               << "初始化VondrelMain窗口,并显示(有OCX时hide)";
  // Two hosts started together both pass the check above; only one can hold
  // the window's name, and the other ends here without starting an engine.
  if (!frame_->LoadFrame()) {
    frame_.reset();
    ReportNameTakenByOthers();
    return false;
  }
  return true;
}

// Abstract socket names carry no permissions: another local user can take
// ours first. That must not look like a host already running.
void CVondrelApp::ReportNameTakenByOthers() {
  if (FindWindow(CMainFrame::kClassName))
    return; // our own host won the race
  const std::optional<uid_t> holder = WindowNameHolder(CMainFrame::kClassName);
  if (!holder || *holder == geteuid())
    return;
  exit_code_ = 1;
  std::string why = "the window name \"";
  why.append(CMainFrame::kClassName)
      .append("\" is held by a process of user ")
      .append(std::to_string(*holder))
      .append("; not starting");
  LOG(LS_ERROR) << "CVondrelApp::InitInstance: " << why;
  std::fprintf(stderr, "Tarsel: %s\n", why.c_str());
}

void CVondrelApp::Run() {
  loop_.WatchSignals({SIGTERM, SIGINT}, [this](int) { frame_->DestroyWindow(); });
  loop_.Run();
  frame_.reset();
}

int CVondrelApp::ExitInstance() {
  return 0;
}

} // namespace vod
