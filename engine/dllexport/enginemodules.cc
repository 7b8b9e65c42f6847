#include "engine/dllexport/enginemodules.h"

#include <memory>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/settings.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/http/httpclientmgr.h"
#include "engine/core/http/httpsession.h"
#include "engine/core/http/httpsrvmgr.h"
#include "engine/core/media/mp4indexcache.h"
#include "engine/core/p2p/cachemanagerpartnercache.h"
#include "engine/core/p2p/enginetransports.h"
#include "engine/core/p2p/overlaymgr.h"
#include "engine/core/p2p/partnerlinkmgr.h"
#include "engine/core/p2p/schedulesrv.h"
#include "engine/core/p2p/sessionmgr.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/core/p2p/vodapplocalpeer.h"
#include "engine/core/rtsp/enginesourcehooks.h"
#include "engine/core/rtsp/peerclientmgr.h"
#include "engine/core/rtsp/rtspsession.h"
#include "engine/core/rtsp/rtspsrvmgr.h"
#include "engine/core/stats/trafficstats.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/udtsrv/udtsrv.h"
#include "engine/wire/peerbytebudget.h"

namespace vod {
namespace {

// The modules built in the newer style: made here with what they use, owned
// here, and gone with DestroyAll.
struct P2pModules {
  // The application record: declared first, so it outlives every module
  // that was handed it. Lives as long as the library; Reset at each Close.
  CVodApp app;
  // The engine's settings as Start was given them; the sessions read them
  // through their deps.
  Settings settings;
  // What every socket of the engine moved, reported to the tracker by the
  // cache; declared before the modules, so it outlives every one that counts
  // in it.
  TrafficMeter meter;
  std::unique_ptr<CTrafficStats> stats;
  std::unique_ptr<CChannelURLTable> urls;
  std::unique_ptr<CacheManager> cache_mgr;
  std::unique_ptr<CHttpClientMgr> http_clients;
  std::unique_ptr<CTrkClient> tracker;
  std::unique_ptr<CScheduleSrv> schedule;
  std::unique_ptr<CSessionMgr> sessions;
  // Shared by both transports; outlives them (the modules are destroyed in
  // DestroyAll, the budget only with the process).
  CPeerByteBudget budget;
  std::unique_ptr<CUDTSrv> udt;
  std::unique_ptr<CTcpClientMgr> tcp;
  std::unique_ptr<CVodAppLocalPeer> self;
  std::unique_ptr<CEngineTransports> transports;
  std::unique_ptr<CacheManagerPartnerCache> cache;
  std::unique_ptr<COverlayMgr> overlay;
  std::unique_ptr<CPartnerLinkMgr> links;
  std::unique_ptr<CEngineSourceHooks> source_hooks;
  std::unique_ptr<CPeerClientMgr> peer_clients;
  std::unique_ptr<CHttpSrvMgr> http_server;
  std::unique_ptr<Mp4IndexCache> mp4_index;
};

P2pModules& P2p() {
  static P2pModules modules;
  return modules;
}

// The local RTSP server.
struct RtspModules {
  std::unique_ptr<CRtspSrvMgr> server;
};

RtspModules& Rtsp() {
  static RtspModules modules;
  return modules;
}

// `sources` (null: no stream source) fetches the seconds of stream files.
void StartRtsp(Thread* main_thread, CPeerClientMgr* sources) {
  RtspSessionDeps deps;
  deps.cache = P2p().cache_mgr.get();
  deps.urls = P2p().urls.get();
  deps.overlay = P2p().overlay.get();
  deps.sources = sources;
  deps.tracker = P2p().tracker.get();
  deps.schedule = P2p().schedule.get();
  deps.app = &P2p().app;
  P2p().sessions->RegisterKind(CSessionMgr::kRtsp,
                               [deps](CConnection* c) { return CRtspSession::Create(c, deps); });
  RtspModules& r = Rtsp();
  r.server = std::make_unique<CRtspSrvMgr>(main_thread, P2p().sessions.get(), &P2p().meter);
  r.server->Start(P2p().settings.rtsp_port);
}

void StopRtsp() {
  if (Rtsp().server != nullptr)
    Rtsp().server->Stop();
}

void StartOverlay(Thread* main_thread) {
  P2pModules& p = P2p();
  p.self = std::make_unique<CVodAppLocalPeer>(&p.app);
  p.overlay = std::make_unique<COverlayMgr>(main_thread, p.self.get(), p.tracker.get());
  p.overlay->Init();
}

void StartPartnerLinks(Thread* main_thread) {
  P2pModules& p = P2p();
  p.transports = std::make_unique<CEngineTransports>(p.udt.get(), p.tcp.get(), p.self.get());
  p.cache = std::make_unique<CacheManagerPartnerCache>(p.cache_mgr.get());
  p.links = std::make_unique<CPartnerLinkMgr>(main_thread, p.self.get(), p.cache.get(),
                                              p.transports.get(), p.overlay.get());
  p.links->SetStats(p.stats.get());
  p.links->SetUploadLimit(p.settings.upload_limit);
  p.overlay->SetLinkMgr(p.links.get());
  p.tracker->SetPeerListSink(p.overlay.get());
  p.cache_mgr->SetPartnerSink(p.links.get());
  p.udt->SetPartnerSink(p.links.get());
  p.tcp->SetPartnerSink(p.links.get());
  p.links->Init();
}

void StopPartnerLinks() {
  P2pModules& p = P2p();
  if (p.links == nullptr)
    return;
  p.udt->SetPartnerSink(nullptr);
  p.tcp->SetPartnerSink(nullptr);
  p.cache_mgr->SetPartnerSink(nullptr);
  p.links->Close();
}

void StopOverlay() {
  P2pModules& p = P2p();
  if (p.overlay == nullptr)
    return;
  p.tracker->SetPeerListSink(nullptr);
  p.overlay->Close();
}

} // namespace

CVodApp* EngineModules::app() {
  return &P2p().app;
}

COverlayMgr* EngineModules::overlay() {
  return P2p().overlay.get();
}

std::string EngineModules::rtsp_head() {
  // The server is made and destroyed on the host thread, as this is read.
  CRtspSrvMgr* server = Rtsp().server.get();
  return server != nullptr ? server->GetRtspHead() : std::string();
}

CPeerClientMgr* EngineModules::peer_clients() {
  return P2p().peer_clients.get();
}

CTrafficStats* EngineModules::stats() {
  return P2p().stats.get();
}

// Each step logs its line before the module starts; a module's start result
// is ignored (a module that cannot start, e.g. for want of a free port, stays
// idle). Modules not built into this engine yet are absent from the sequence.
//
// With P2P off the peer transports, the tracker client, the overlay and the
// partner links are not started: no peer port is opened and no packet goes to
// a peer or tracker; players are served from the cache and the origin.
void EngineModules::Start(Thread* main_thread, const Settings& settings) {
  P2p().settings = settings;
  const bool p2p = settings.p2p;
  P2p().stats = std::make_unique<CTrafficStats>();
  P2p().urls = std::make_unique<CChannelURLTable>(&P2p().app);
  P2p().cache_mgr =
      std::make_unique<CacheManager>(&P2p().app, P2p().urls.get(), settings, &P2p().meter);
  P2p().sessions = std::make_unique<CSessionMgr>();
  P2p().http_clients =
      std::make_unique<CHttpClientMgr>(P2p().cache_mgr.get(), P2p().sessions.get(), &P2p().meter);
  P2p().udt = std::make_unique<CUDTSrv>(&P2p().app, settings.udt_port, &P2p().meter);
  P2p().tcp = std::make_unique<CTcpClientMgr>(&P2p().app, settings.tcp_port, &P2p().meter);
  P2p().tracker = std::make_unique<CTrkClient>(&P2p().app);
  P2p().schedule = std::make_unique<CScheduleSrv>(P2p().tracker.get(), &P2p().app);
  if (!p2p)
    LOG(LS_INFO) << "P2P is off: no peer ports, no partners";
  if (p2p) {
    LOG(LS_INFO) << "CUDTSrv start...";
    P2p().udt->SetByteBudget(&P2p().budget);
    P2p().udt->Init(main_thread);
    LOG(LS_INFO) << "CTcpClientMgr start...";
    P2p().tcp->SetByteBudget(&P2p().budget);
    P2p().tcp->Init(main_thread);
  }
  LOG(LS_INFO) << "CScheduleSrv start...";
  P2p().schedule->Init(main_thread);
  if (p2p) {
    LOG(LS_INFO) << "COverlayMgr start...";
    StartOverlay(main_thread);
    LOG(LS_INFO) << "CTrkClient start...";
    P2p().tracker->Init(main_thread, P2p().cache_mgr.get(), P2p().udt.get(), P2p().tcp.get());
  }
  LOG(LS_INFO) << "CSessionMgr start...";
  P2p().sessions->Init(main_thread);
  LOG(LS_INFO) << "CacheManager start...";
  P2p().cache_mgr->SetStats(P2p().stats.get());
  P2p().cache_mgr->Init(main_thread);
  if (p2p) {
    LOG(LS_INFO) << "CPartnerLinkMgr start...";
    StartPartnerLinks(main_thread);
  }
  P2p().source_hooks =
      std::make_unique<CEngineSourceHooks>(P2p().cache_mgr.get(), P2p().schedule.get());
  P2p().peer_clients =
      std::make_unique<CPeerClientMgr>(main_thread, P2p().source_hooks.get(), &P2p().meter);
  HttpSessionDeps http;
  http.cache = P2p().cache_mgr.get();
  http.urls = P2p().urls.get();
  http.clients = P2p().http_clients.get();
  http.overlay = P2p().overlay.get();
  http.stats = P2p().stats.get();
  http.schedule = P2p().schedule.get();
  http.tracker = P2p().tracker.get();
  http.settings = &P2p().settings;
  http.app = &P2p().app;
  P2p().mp4_index = std::make_unique<Mp4IndexCache>();
  http.mp4_index = P2p().mp4_index.get();
  P2p().sessions->RegisterKind(CSessionMgr::kHttp,
                               [http](CConnection* c) { return CHttpSession::Create(c, http); });
  LOG(LS_INFO) << "CRtspSrvMgr start...";
  StartRtsp(main_thread, P2p().peer_clients.get());
  LOG(LS_INFO) << "CHttpSrvMgr start...";
  P2p().http_server =
      std::make_unique<CHttpSrvMgr>(P2p().sessions.get(), settings.http_port, &P2p().meter);
  P2p().http_server->Start(main_thread);
}

void EngineModules::StopFrontEnds() {
  StopRtsp();
  LOG(LS_INFO) << "rtspsrvmgr stop!";
  if (P2p().http_server != nullptr)
    P2p().http_server->Stop();
  LOG(LS_INFO) << "httpsrvmgr stop!";
  if (P2p().schedule != nullptr)
    P2p().schedule->Close();
  if (P2p().http_clients != nullptr)
    P2p().http_clients->Clear();
  LOG(LS_INFO) << "CHttpClientMgr clear!";
  if (P2p().peer_clients != nullptr)
    P2p().peer_clients->ClearFromHost();
  LOG(LS_INFO) << "CPeerClientMgr clear!";
}

void EngineModules::StopBackEnds() {
  StopPartnerLinks();
  LOG(LS_INFO) << "CPartnerLinkMgr stop!";
  StopOverlay();
  LOG(LS_INFO) << "COverlayMgr stop!";
  if (P2p().sessions != nullptr)
    P2p().sessions->Close();
  LOG(LS_INFO) << "CSessionMgr stop!";
  if (P2p().cache_mgr != nullptr) {
    P2p().cache_mgr->Close();
    P2p().cache_mgr->SetStats(nullptr);
  }
  LOG(LS_INFO) << "CacheManager stop!";
  if (P2p().tracker != nullptr)
    P2p().tracker->Close();
  LOG(LS_INFO) << "CTrkClient stop!";
  if (P2p().udt != nullptr)
    P2p().udt->Close();
  LOG(LS_INFO) << "CUDTSrv stop!";
  if (P2p().tcp != nullptr)
    P2p().tcp->Close();
  LOG(LS_INFO) << "CTcpClientMgr stop!";
}

void EngineModules::DestroyAll() {
  Rtsp().server.reset();
  P2p().http_server.reset();
  P2p().http_clients.reset();
  P2p().peer_clients.reset();
  P2p().source_hooks.reset();
  P2p().links.reset();
  P2p().sessions.reset();
  P2p().cache_mgr.reset();
  P2p().udt.reset();
  P2p().tcp.reset();
  P2p().schedule.reset();
  P2p().tracker.reset();
  P2p().overlay.reset();
  P2p().cache.reset();
  P2p().transports.reset();
  P2p().self.reset();
  P2p().stats.reset();
  P2p().urls.reset();
  P2p().mp4_index.reset();
}

} // namespace vod
