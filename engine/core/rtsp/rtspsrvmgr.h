// The local RTSP server: listens on 127.0.0.1 (29168 unless a setting says
// otherwise, then ports drawn at random above it), accepts player connections
// into CRtspServer objects, asks the session manager for an RTSP session for
// each, and owns the connections until they close. It also builds the RTSP
// head that the host can hand to a page.
//
// Invariants: everything but Start, Stop and GetRtspHead runs on the engine
// thread given to the constructor; the listener owns the connections and one
// leaves it only through RemoveClient, which deletes it later through the
// thread's queue. Connection ids count up from 1 and are never reused while
// the engine runs. At most kMaxClients connections are held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/base/asyncsocket.h"
#include "engine/base/messagehandler.h"
#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"
#include "engine/connection/loopbacklistener.h"
#include "engine/core/rtsp/rtspserver.h"

namespace vod {

class CSessionMgr;
class Thread;
class TrafficMeter;

class CRtspSrvMgr : public MessageHandler, public HasSlots {
public:
  static constexpr uint32_t kMsgTimer = 19;
  static constexpr int kTimerMs = 1000;
  static constexpr int kListenBacklog = 5;
  static constexpr int kMaxBindAttempts = 100;
  static constexpr uint16_t kDefaultPort = 29168;
  // Most player connections held at once; further ones are closed at accept
  // so that a flood of connections cannot exhaust memory or descriptors.
  static constexpr size_t kMaxClients = 256;

  // `thread`, `sessions` and `meter` (the connections count their bytes
  // there; null: not counted) are not owned and outlive the manager.
  CRtspSrvMgr(Thread* thread, CSessionMgr* sessions, TrafficMeter* meter);
  TrafficMeter* meter() const { return meter_; }
  ~CRtspSrvMgr() override;

  // Binds 127.0.0.1:`port` (then up to kMaxBindAttempts - 1 drawn ports),
  // listens and arms the timer. False, logged, when no bind succeeds or the
  // listen fails: the socket is never made to listen unbound. Call before
  // the thread's loop runs (engine start) or on the loop.
  bool Start(uint16_t port = kDefaultPort);
  // Stops listening and closes every connection's socket; the connections
  // are destroyed with the manager. On the loop, or from another thread
  // while the loop runs (the caller then waits for the loop to do it), or
  // while the loop does not run. Idempotent.
  void Stop();

  // "rtsp://127.0.0.1:<port>" once Start bound a port, else "". Any thread.
  std::string GetRtspHead() const;
  // The address listened on (port 0 before Start). Engine thread.
  SocketAddress listen_address() const;

  // Erases the connection and hands it to the thread for deletion after the
  // current message. Unknown ids are ignored. Engine thread.
  void RemoveClient(int32_t client_id);
  // The connection with `client_id`, or null. Engine thread.
  CRtspServer* FindClient(int32_t client_id) const;
  size_t client_count() const { return listener_.count(); }

  // The port tried after `failed` when binding: a draw r in 0..32767, moved
  // above the default port when it is not already.
  static uint16_t NextPortAfterFailure(uint32_t draw);

  void OnMessage(Message* msg) override;

private:
  static constexpr uint32_t kMsgStop = 20;

  void StopOnLoop();
  // The connection of accepted client `id`, with its session.
  std::unique_ptr<CConnection> MakeClient(uint32_t id);
  // True on the loop's OS thread, or while the loop does not run.
  bool OnLoopOrIdle() const;
  void NoteLoopThread() { loop_thread_id_.store(std::this_thread::get_id()); }

  Thread* const thread_;
  CSessionMgr* const sessions_;
  TrafficMeter* const meter_;
  // The OS thread seen dispatching our events. Thread::IsCurrent cannot tell:
  // the host thread maps to the engine's Thread object as well.
  std::atomic<std::thread::id> loop_thread_id_{};
  // Owns the player connections (every one a CRtspServer).
  LoopbackListener listener_;
  mutable std::mutex head_mutex_;
  std::string head_; // guarded by head_mutex_
};

} // namespace vod
