// One accepted player connection of the local RTSP server: it cuts the
// player's bytes into requests (CRtspParser) and hands each to its RTSP
// session through SignalRequest, and it writes the session's responses,
// requests and interleaved packets.
//
// Lives on the engine's main thread, owned by CRtspSrvMgr's map from accept
// until the player closes or the connection is removed (deferred deletion, so
// a connection may ask for its own removal from inside its callbacks). A
// player that passes a parser limit is removed at once.
#pragma once

#include <cstdint>
#include <span>

#include "engine/base/sigslot.h"
#include "engine/base/threadchecker.h"
#include "engine/connection/connection.h"
#include "engine/core/rtsp/rtspmsg.h"
#include "engine/core/rtsp/rtspparser.h"

namespace vod {

class CRtspSrvMgr;
class CSessionMgr;

class CRtspServer : public CConnection, public CRtspParser::Handler {
public:
  static constexpr uint32_t kNoSession = 0xFFFFFFFFu;

  // Main thread. `manager` and `sessions` are not owned and outlive the
  // connection.
  CRtspServer(int32_t client_id, CRtspSrvMgr* manager, CSessionMgr* sessions);
  // Destroys the connection's session if it still exists.
  ~CRtspServer() override;

  int32_t client_id() const { return client_id_; }
  uint32_t session_id() const { return session_id_; }
  void set_session_id(uint32_t id) { session_id_ = id; }
  CRtspSrvMgr* manager() const { return manager_; }

  // Composes the response, writes it in one piece and logs its trace.
  void SendResponse(const CRtspResponse& response);
  // Composes a server-to-player request, writes it and logs its trace.
  void SendRequest(const CRtspRequest& request);
  // Writes interleaved bytes as they are.
  void SendBytes(std::span<const uint8_t> bytes);

  // Each complete request, on the main thread; the record is destroyed right
  // after the signal returns. Its one subscriber is the connection's session.
  Signal<CRtspRequest*> SignalRequest;

protected:
  void OnData() override;
  void OnClose(int err) override;
  void OnRtspRequest(CRtspRequest* request) override;

private:
  void DestroySession();

  const int32_t client_id_;
  CRtspSrvMgr* const manager_;
  CSessionMgr* const sessions_;
  uint32_t session_id_ = kNoSession;
  CRtspParser parser_;
  ThreadChecker thread_checker_;
};

} // namespace vod
