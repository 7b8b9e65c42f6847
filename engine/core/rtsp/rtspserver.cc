/*
 * Feeds the bytes a player sends through the request parser, passes each complete request on
 * through SignalRequest, and writes composed responses, server requests and raw interleaved bytes
 * back on the connection. When the connection closes or is destroyed, its session is destroyed
 * through the session manager. A parser that reports failure makes the connection close and ask
 * the manager to remove it.
 */
#include "engine/core/rtsp/rtspserver.h"

#include "engine/base/logging.h"
#include "engine/core/p2p/sessionmgr.h"
#include "engine/core/rtsp/rtspsrvmgr.h"

namespace vod {

CRtspServer::CRtspServer(int32_t client_id, CRtspSrvMgr* manager, CSessionMgr* sessions)
    : CConnection(manager->meter()), client_id_(client_id), manager_(manager), sessions_(sessions),
      parser_(this) {}

CRtspServer::~CRtspServer() {
  // Reached through RemoveClient (the session's Close, a player past a limit,
  // engine stop): the session goes with its connection.
  DestroySession();
}

void CRtspServer::DestroySession() {
  if (session_id_ == kNoSession || sessions_ == nullptr)
    return;
  // session_id_ is cleared before the manager call, so a nested DestroySession during that call
  // finds kNoSession and returns instead of destroying the same id twice.
  const uint32_t id = session_id_;
  session_id_ = kNoSession;
  sessions_->DestroySession(id);
}

void CRtspServer::OnData() {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  // After a failure, further input is dropped unparsed while removal is pending.
  if (parser_.failed()) {
    input().Clear();
    return;
  }
  try {
    const size_t used =
        parser_.Process(reinterpret_cast<const uint8_t*>(input().Data()), input().Length());
    // Only the bytes the parser used are consumed; a partial request stays buffered for the next
    // OnData.
    input().Consume(used);
  } catch (...) {
    LOG(LS_ERROR) << "*************Read ERROR***************";
  }
  if (parser_.failed()) {
    LOG(LS_WARNING) << "client " << client_id_ << " passed a request limit, closing";
    input().Clear();
    Close();
    manager_->RemoveClient(client_id_);
  }
}

void CRtspServer::OnClose(int /*err*/) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  LOG(LS_INFO) << "client " << client_id_ << " is closed";
  DestroySession();
  manager_->RemoveClient(client_id_);
}

void CRtspServer::OnRtspRequest(CRtspRequest* request) {
  SignalRequest(request);
}

void CRtspServer::SendResponse(const CRtspResponse& response) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  Send(response.Compose());
  LOG(LS_INFO) << response.Trace();
}

void CRtspServer::SendRequest(const CRtspRequest& request) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  Send(request.Compose());
  LOG(LS_INFO) << request.Trace("S-->C");
}

void CRtspServer::SendBytes(std::span<const uint8_t> bytes) {
  // An empty span writes nothing.
  if (!bytes.empty())
    Send(bytes.data(), bytes.size());
}

} // namespace vod
