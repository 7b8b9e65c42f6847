#include "engine/dllexport/enginemodules.h"

#include "engine/base/logging.h"
#include "engine/core/p2p/sessionmgr.h"

namespace vod {

// Each step logs its line before the module starts; modules not built into
// this engine are simply absent from the sequence.
void EngineModules::Start(Thread* main_thread) {
  LOG(LS_INFO) << "CSessionMgr start...";
  CSessionMgr::Instance()->Init(main_thread);
}

void EngineModules::StopFrontEnds() {}

void EngineModules::StopBackEnds() {
  CSessionMgr::Instance()->Close();
  LOG(LS_INFO) << "CSessionMgr stop!";
}

void EngineModules::DestroyAll() { CSessionMgr::Destroy(); }

} // namespace vod
