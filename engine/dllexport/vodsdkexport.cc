#include "engine/dllexport/vodsdkexport.h"

#include <cstring>
#include <memory>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/messagequeuemanager.h"
#include "engine/base/settings.h"
#include "engine/base/socketaddress.h"
#include "engine/base/thread.h"
#include "engine/base/threadmanager.h"
#include "engine/core/stats/trafficstats.h"
#include "engine/dllexport/enginemodules.h"
#include "engine/platform/localips.h"

using vod::CVodApp;
using vod::LogMessage;

namespace {

// The running engine; one per process. Host thread only.
std::unique_ptr<vod::Thread> g_main_thread;

std::vector<uint32_t> LocalIps() {
  const vod::LocalIpList list = vod::GetLocalIps();
  if (list.error != 0)
    LOG(LS_ERROR) << "gethostbyname error: " << list.error;
  return list.ips;
}

} // namespace

CVODSdkExport::CVODSdkExport() {
  window_name_[0] = '\0';
}

CVODSdkExport::~CVODSdkExport() = default;

CVODSdkExport& CVODSdkExport::operator=(const CVODSdkExport& other) {
  std::memcpy(window_name_, other.window_name_, sizeof(window_name_));
  return *this;
}

void CVODSdkExport::Init(const char* windowName, HWND* viewWindow) {
  if (g_main_thread != nullptr)
    return; // one engine per process; a second Init would orphan the first
  std::strncpy(window_name_, windowName != nullptr ? windowName : "", sizeof(window_name_) - 1);
  window_name_[sizeof(window_name_) - 1] = '\0';
  const vod::Settings& settings = vod::Settings::Get();
  vod::ApplyLogSettings(settings);
  CVodApp* app = vod::EngineModules::app();
  app->SetViewWindow(viewWindow);

  g_main_thread = std::make_unique<vod::Thread>();
  // The host thread sees the engine thread as its own, so that Close can stop
  // it as the current thread.
  vod::ThreadManager::Instance()->SetCurrent(g_main_thread.get());

  app->InitIdentity(settings.registry_root, LocalIps());

  vod::EngineModules::Start(g_main_thread.get(), settings);

  LOG(LS_INFO) << "Main thread start...";
  g_main_thread->Start();
  LOG(LS_INFO) << "All modules have started!";
}

void CVODSdkExport::Close() {
  if (g_main_thread == nullptr)
    return;
  vod::EngineModules::StopFrontEnds();
  g_main_thread->Stop();
  vod::EngineModules::StopBackEnds();
  vod::ThreadManager::Instance()->SetCurrent(nullptr);
  g_main_thread.reset();
  vod::EngineModules::DestroyAll();
  vod::ThreadManager::Destroy();
  vod::MessageQueueManager::Destroy();
  vod::EngineModules::app()->Reset();
}

void CVODSdkExport::GetP2PPort(unsigned short& tcpPort, unsigned short& udtPort) {
  CVodApp* app = vod::EngineModules::app();
  tcpPort = app->tcp_port();
  udtPort = static_cast<unsigned short>(std::atoi(app->udt_port_text().c_str()));
}

void CVODSdkExport::SetUPNPInfo(bool mapped, const char* externalIp, unsigned short port) {
  vod::EngineModules::app()->SetUPNPInfo(mapped, externalIp, port);
}

void CVODSdkExport::SetNatType(unsigned natType) {
  vod::EngineModules::app()->SetNatType(natType);
}

void CVODSdkExport::StartPlay(const char* /*url*/, unsigned /*flags*/) {}

// The download rate (origin and partners) over the last seconds, in units
// of 1000 bytes per second; 0 while no engine runs.
bool CVODSdkExport::GetRate(long* rate) {
  if (rate != nullptr) {
    const vod::CTrafficStats* stats = vod::EngineModules::stats();
    *rate = stats != nullptr ? static_cast<long>(stats->DownloadRate() / 1000) : 0;
  }
  return true;
}

void CVODSdkExport::RemoveVond(unsigned /*id*/) {}

std::string CVODSdkExport::GetRtspHead() {
  return vod::EngineModules::rtsp_head();
}
