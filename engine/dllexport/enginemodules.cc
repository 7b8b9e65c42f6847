#include "engine/dllexport/enginemodules.h"

#include "engine/base/logging.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/http/httpclientmgr.h"
#include "engine/core/http/httpsession.h"
#include "engine/core/http/httpsrvmgr.h"
#include "engine/core/p2p/schedulesrv.h"
#include "engine/core/p2p/sessionmgr.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/udtsrv/udtsrv.h"

namespace vod {

// Each step logs its line before the module starts; a module's start result
// is ignored (a module that cannot start, e.g. for want of a free port, stays
// idle). Modules not built into this engine yet are absent from the sequence.
void EngineModules::Start(Thread* main_thread) {
  LOG(LS_INFO) << "CUDTSrv start...";
  CUDTSrv::Instance()->Init(main_thread);
  LOG(LS_INFO) << "CTcpClientMgr start...";
  CTcpClientMgr::Instance()->Init(main_thread);
  LOG(LS_INFO) << "CScheduleSrv start...";
  CScheduleSrv::Instance()->Init(main_thread);
  LOG(LS_INFO) << "CTrkClient start...";
  CTrkClient::Instance()->Init(main_thread);
  LOG(LS_INFO) << "CSessionMgr start...";
  CSessionMgr::Instance()->Init(main_thread);
  LOG(LS_INFO) << "CacheManager start...";
  CacheManager::Instance()->Init(main_thread);
  CSessionMgr::Instance()->RegisterKind(CSessionMgr::kHttp, &CHttpSession::Create);
  LOG(LS_INFO) << "CHttpSrvMgr start...";
  CHttpSrvMgr::Instance()->Start(main_thread);
}

void EngineModules::StopFrontEnds() {
  CHttpSrvMgr::Instance()->Stop();
  LOG(LS_INFO) << "httpsrvmgr stop!";
  CScheduleSrv::Instance()->Close();
  CHttpClientMgr::Instance()->Clear();
  LOG(LS_INFO) << "CHttpClientMgr clear!";
}

void EngineModules::StopBackEnds() {
  CSessionMgr::Instance()->Close();
  LOG(LS_INFO) << "CSessionMgr stop!";
  CacheManager::Instance()->Close();
  LOG(LS_INFO) << "CacheManager stop!";
  CTrkClient::Instance()->Close();
  LOG(LS_INFO) << "CTrkClient stop!";
  CUDTSrv::Instance()->Close();
  LOG(LS_INFO) << "CUDTSrv stop!";
  CTcpClientMgr::Instance()->Close();
  LOG(LS_INFO) << "CTcpClientMgr stop!";
}

void EngineModules::DestroyAll() {
  CHttpSrvMgr::Destroy();
  CHttpClientMgr::Destroy();
  CSessionMgr::Destroy();
  CacheManager::Destroy();
  CUDTSrv::Destroy();
  CTcpClientMgr::Destroy();
  CTrkClient::Destroy();
  CScheduleSrv::Destroy();
  CChannelURLTable::Destroy();
}

} // namespace vod
