// Owns the playing sessions (one per player connection), creates them for the
// two local server managers, finds them by id, destroys them when the player
// connection ends, and pumps all of them every 20 ms.
//
// One per engine, owned by EngineModules and handed to the server managers
// and the origin clients. Main engine thread only; no locks. Creating,
// finding, destroying and pumping sessions check it in debug builds (the
// checker binds to the first thread that does one after construction, Init
// or Close); RegisterKind belongs to the start sequence, on the host thread.
// The map owns the sessions and is never changed while the pump iterates it
// (a session closing itself during the pump is erased once the pass is over).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "engine/base/messagehandler.h"
#include "engine/base/threadchecker.h"
#include "engine/core/session/session.h"

namespace vod {

class Thread;
class CConnection;

class CSessionMgr : public MessageHandler {
public:
  enum Kind { kHttp = 0, kRtsp = 1 };
  static constexpr uint32_t kNoSession = 0xFFFFFFFFu;
  static constexpr uint32_t kMsgPump = 4105;
  static constexpr uint32_t kMsgPumpSoon = 4106;
  static constexpr int kPumpPeriodMs = 20;

  // Builds a session of one kind for a player connection.
  using Factory = std::function<std::unique_ptr<CSession>(CConnection* connection)>;

  // No sessions, no kinds, no pump until Init.
  CSessionMgr();
  // Deletes the remaining sessions as Close does. Host thread, once the
  // engine loop has stopped.
  ~CSessionMgr() override;
  CSessionMgr(const CSessionMgr&) = delete;
  CSessionMgr& operator=(const CSessionMgr&) = delete;

  // Remembers the engine thread and arms the 20 ms pump.
  void Init(Thread* thread);
  // Clears the pump and deletes every session in id order (their own Close is
  // not called; their destructors clean up).
  void Close();

  // Installs the constructor of one session kind (the HTTP and RTSP modules).
  void RegisterKind(int kind, Factory factory);
  // Creates a session of `kind` for `connection`; kNoSession when the kind is
  // unknown or has no constructor yet. The manager owns the session.
  uint32_t CreateSession(int kind, CConnection* connection);
  // The session with `id`, or null when it has gone.
  CSession* GetSession(uint32_t id) const;
  // Deletes the session; false when no session has that id.
  bool DestroySession(uint32_t id);
  size_t size() const { return sessions_.size(); }

  // Pumps every session once more as soon as the thread has handled what
  // waits (one message however often it is asked before it runs): a session
  // that had more to send than one turn allows goes on at once, not 20 ms
  // later, while other work still gets its turn in between.
  void PumpSoon();

  void OnMessage(Message* msg) override;

private:
  // Each session's OnTimer then Pump (`with_timers`), or only Pump.
  void PumpAll(bool with_timers = true);

  mutable ThreadChecker checker_;
  Thread* thread_ = nullptr;
  std::map<uint32_t, std::unique_ptr<CSession>> sessions_;
  std::map<int, Factory> factories_;
  // Sessions destroyed while the pump runs; freed when the pass ends.
  std::vector<std::unique_ptr<CSession>> graveyard_;
  bool pumping_ = false;
  bool pump_soon_posted_ = false;
};

} // namespace vod
