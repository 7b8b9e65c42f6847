// The stream-source clients of the engine: one CPeerClient per (source
// address, FileId), with the RTSP sessions that need that file attached.
//
// A source may redirect a file to another port of its address. The manager
// remembers that, and a later Connect to the old address goes to the new
// port, so sessions that keep asking for their origin address do not bounce
// between the source and its redirect.
//
// Main engine thread only (checked), except ClearFromHost, which is the
// host's way in while it closes the engine. Owns its clients; removed
// clients are deleted after the current message. A 1 s timer steps every
// client (time-outs, alive notices).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "engine/base/messagehandler.h"
#include "engine/base/socketaddress.h"
#include "engine/base/threadchecker.h"
#include "engine/wire/fileid.h"

namespace vod {

class CPeerClient;
class CSourceHooks;
class CStreamSourceUser;
class Thread;
class TrafficMeter;

class CPeerClientMgr : public MessageHandler {
public:
  static constexpr uint32_t kMsgStep = 1;
  static constexpr uint32_t kMsgClear = 2;
  static constexpr int kStepMs = 1000;
  // Redirects followed from one address before giving up on the chain.
  static constexpr int kMaxRedirectHops = 4;

  // `thread` runs the clients and deletes removed ones; `hooks` reaches the
  // cache, the schedule client and the clock. Neither is owned; both outlive
  // the manager. The clients count their bytes in `meter` (not owned,
  // outlives the manager; null: not counted). Arms the step timer on `thread`.
  CPeerClientMgr(Thread* thread, CSourceHooks* hooks, TrafficMeter* meter);
  TrafficMeter* meter() const { return meter_; }
  ~CPeerClientMgr() override;
  CPeerClientMgr(const CPeerClientMgr&) = delete;
  CPeerClientMgr& operator=(const CPeerClientMgr&) = delete;

  // Finds or creates the client for (address after redirects, file) and
  // attaches `user` (not owned). A new client connects; a connected one runs
  // its request step. False when a new client could not start connecting.
  bool Connect(const SocketAddress& address, const FileId& file, const std::string& path,
               CStreamSourceUser* user);
  // Detaches `user` from every client of its file; a client left without
  // users is removed.
  void DetachSession(CStreamSourceUser* user);
  // Sends the client "Bye request", removes it and deletes it later.
  void RemoveClient(const SocketAddress& address, const FileId& file);
  // Closes and removes every client; later Connects are refused. Engine
  // thread.
  void Clear();
  // Clear for the host thread while it closes the engine (the host sees the
  // engine's Thread as its own current one, so the thread cannot be told
  // from there): has the loop run Clear and waits for it. Runs it in place
  // when the loop has not started, since nothing else runs the clients then.
  // Never on the loop itself (it would wait for itself).
  void ClearFromHost();
  // Steps every client once (the timer's work; tests call it directly).
  void Poll();

  // The client for (address, file), or null (no redirect applied).
  CPeerClient* Find(const SocketAddress& address, const FileId& file) const;
  size_t size() const { return clients_.size(); }

  // From a client: its source sent (address, file) on to `port`.
  void NoteRedirect(const SocketAddress& address, const FileId& file, uint16_t port);
  // From a client whose connection has ended: removes it.
  void OnClientFinished(CPeerClient* client);

  void OnMessage(Message* msg) override;

private:
  using Key = std::pair<SocketAddress, FileId>;

  SocketAddress Resolve(const SocketAddress& address, const FileId& file) const;
  void ClearOnThread();
  void Dispose(std::unique_ptr<CPeerClient> client);

  ThreadChecker checker_;
  Thread* thread_;
  CSourceHooks* hooks_;
  TrafficMeter* const meter_;
  std::atomic<bool> cleared_{false};
  // The loop's OS thread, noted by the step timer; ClearFromHost must not
  // run there.
  std::atomic<std::thread::id> loop_thread_{};
  std::map<Key, std::unique_ptr<CPeerClient>> clients_;
  std::map<Key, SocketAddress> redirects_;
};

} // namespace vod
