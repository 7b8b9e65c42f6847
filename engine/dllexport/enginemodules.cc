#include "engine/dllexport/enginemodules.h"

#include "engine/base/logging.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/p2p/sessionmgr.h"

namespace vod {

// Each step logs its line before the module starts; a module's start result
// is ignored (a module that cannot start stays idle). Modules not built into
// this engine yet are simply absent from the sequence.
void EngineModules::Start(Thread* main_thread) {
  LOG(LS_INFO) << "CSessionMgr start...";
  CSessionMgr::Instance()->Init(main_thread);
  LOG(LS_INFO) << "CacheManager start...";
  CacheManager::Instance()->Init(main_thread);
}

void EngineModules::StopFrontEnds() {}

void EngineModules::StopBackEnds() {
  CSessionMgr::Instance()->Close();
  LOG(LS_INFO) << "CSessionMgr stop!";
  CacheManager::Instance()->Close();
  LOG(LS_INFO) << "CacheManager stop!";
}

void EngineModules::DestroyAll() {
  CSessionMgr::Destroy();
  CacheManager::Destroy();
}

} // namespace vod
