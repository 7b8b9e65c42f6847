// The local HTTP server: listens on 127.0.0.1 at the HTTP port (29180 unless a
// setting says otherwise), accepts player connections into CHttpServer
// objects, asks the session manager for an HTTP session for each, and owns
// the connections until they close.
//
// Invariants: everything but Start/Stop runs on the engine thread given to
// Start; the listener owns the connections and a connection leaves it only
// through RemoveClient, which deletes it later through the thread's queue.
// Client ids count up from 1 and are never reused while the engine runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "engine/base/asyncsocket.h"
#include "engine/base/messagehandler.h"
#include "engine/base/sigslot.h"
#include "engine/connection/loopbacklistener.h"
#include "engine/core/http/httpserver.h"

namespace vod {

class CSessionMgr;
class Thread;
class TrafficMeter;

class CHttpSrvMgr : public MessageHandler, public HasSlots {
public:
  static constexpr uint32_t kMsgHeartbeat = 18;
  static constexpr int kHeartbeatMs = 1000;
  static constexpr int kListenBacklog = 5;
  // Most player connections held at once; further ones are closed at accept
  // so that a flood of connections cannot exhaust memory or descriptors. A
  // player uses one or two.
  static constexpr size_t kMaxClients = 256;

  // Each accepted connection gets its HTTP session from `sessions` (not
  // owned; it outlives the manager; null only where nothing is accepted).
  // `port` is where Start listens. The connections count their bytes in
  // `meter` (not owned, outlives the manager; null: not counted). Any
  // thread; Stop must have run before destruction.
  CHttpSrvMgr(CSessionMgr* sessions, uint16_t port, TrafficMeter* meter);
  ~CHttpSrvMgr() override;

  // Listens on 127.0.0.1 at the manager's port on `thread`'s socket
  // server (no other port is tried) and arms the heartbeat. False, logged,
  // when an option, the bind or the listen fails. Call before the thread's
  // loop runs, or from any thread while it runs (the work then happens on the
  // loop and the caller waits for it).
  bool Start(Thread* thread);
  // Stops listening and removes every connection. Runs on the engine thread:
  // a caller on another thread waits for the loop to do it. Idempotent.
  void Stop();

  // Erases the connection and hands it to the thread for deletion after the
  // current message. Unknown ids are ignored. Engine thread.
  void RemoveClient(uint32_t client_id);
  // The connection with `client_id`, or null. Engine thread.
  CHttpServer* FindClient(uint32_t client_id) const;
  size_t client_count() const { return listener_.count(); }
  // The sessions given to the constructor. Engine thread.
  CSessionMgr* sessions() const { return sessions_; }
  TrafficMeter* meter() const { return meter_; }
  // The address actually listened on (port 0 before Start).
  SocketAddress listen_address() const;

  void OnMessage(Message* msg) override;

private:
  static constexpr uint32_t kMsgRunTask = 20;
  static constexpr uint32_t kMsgHello = 21;

  bool StartOnThread();
  void StopOnThread();
  // The connection of accepted client `id`, with its session.
  std::unique_ptr<CConnection> MakeClient(uint32_t id);
  // Runs `task` on the engine thread: here when this is the loop's OS thread
  // or the loop does not run, else by a message whose dispatch the caller
  // awaits. False when the loop is quitting and the task could not run.
  bool RunOnThread(const std::function<void()>& task);
  // True on the loop's OS thread, or while the loop does not run.
  bool OnLoopOrIdle() const;
  // Notes which OS thread runs the loop (called from its events).
  void NoteLoopThread() { loop_thread_id_.store(std::this_thread::get_id()); }

  Thread* thread_ = nullptr;
  CSessionMgr* const sessions_; // not owned
  const uint16_t port_;
  TrafficMeter* const meter_; // not owned
  // The OS thread seen dispatching our events. Thread::IsCurrent cannot tell:
  // the host thread maps to the engine's Thread object as well.
  std::atomic<std::thread::id> loop_thread_id_{};
  // Owns the player connections (every one a CHttpServer).
  LoopbackListener listener_;
};

} // namespace vod
