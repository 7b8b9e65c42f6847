// The origin fetches of the engine: one CHttpClient per chunk key, each one
// TCP connection carrying one request (meta, CRC side file or data chunk) to
// the web server that hosts a media file. Connections that answered a data
// chunk and stay open are kept per origin and carry the next requests to
// that origin, so a fetch costs one round trip instead of two and the
// origin's congestion window stays open.
//
// Invariants: the map holds at most one client per key and only clients
// whose fetch still runs; idle clients are in the pool only; a client leaves
// either through Cancel (or the pool's trimming), which hands it to the
// engine thread for deletion after the current message (so a client may
// cancel itself from inside its own callbacks).
//
// One per engine, owned by EngineModules and handed to the HTTP sessions.
// Main engine thread only, except Clear, which may be called from the host
// thread while the engine loop runs (it then waits for the loop to do it).
// Starting fetches and the clients' callbacks check it in debug builds (the
// checker binds to the first thread that does one).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/socketaddress.h"
#include "engine/base/threadchecker.h"
#include "engine/wire/fileid.h"

namespace vod {

class CacheManager;
class CHttpClient;
class CHttpRequest;
class CSessionMgr;
class Thread;
class TrafficMeter;

// What a session asks of the origin.
struct OriginRequest {
  FileId fileId;
  ChunkIndex chunkIndex = 0; // kMetaChunk, kCrcChunk or a data chunk n >= 1
  SocketAddress origin;      // where to connect
  uint32_t sessionId = 0;    // who gets the answer (looked up when it comes)
  uint64_t knownSize = 0;    // file size from the meta chunk, 0 if not known
  // The player's request, already rewritten by the session (origin path,
  // Host). Not owned; copied by RequestChunk.
  const CHttpRequest* playerRequest = nullptr;
};

class CHttpClientMgr : public MessageHandler {
public:
  // Fetched chunks go to `cache`; answers that concern a session (a
  // redirect, a missing file) reach it through `sessions`. Neither is owned;
  // both outlive the manager.
  CHttpClientMgr(CacheManager* cache, CSessionMgr* sessions, TrafficMeter* meter);
  // Abandons every client (their callbacks no longer reach the manager).
  // Host thread, after Clear and once the engine loop has stopped.
  ~CHttpClientMgr() override;
  CHttpClientMgr(const CHttpClientMgr&) = delete;
  CHttpClientMgr& operator=(const CHttpClientMgr&) = delete;

  // Starts a fetch for the request's key, replacing (cancelling) a running
  // one for the same key. True when the client was created and is
  // connecting; false (nothing stored) when the request has no player request
  // or the connect failed at once. Engine thread.
  bool RequestChunk(const OriginRequest& request);
  // Opens spare connections to `origin` until `count` of them (at most
  // kMaxSparePerOrigin) wait unused in the pool, so that the requests that
  // follow a cold start's first answers go out at once rather than after a
  // connect. They open just after the requests already queued have gone
  // out, which they must not delay. Spares count against no idle cap; those
  // still unused after kSpareLifeMs are closed. Engine thread.
  void Warm(const SocketAddress& origin, size_t count);
  // Closes the unused spare connections to `origin` (and any still to be
  // opened): what they were opened for has been asked. Engine thread.
  void DropSpares(const SocketAddress& origin);
  // The running client for `key`, or null. Engine thread.
  CHttpClient* IsPending(const ChunkKey& key) const;
  // Ends the fetch for `key` (if any): the client is closed at once and
  // deleted after the current message. Engine thread.
  void Cancel(const ChunkKey& key);
  // Cancels every fetch. Engine thread, or the host thread while the engine
  // loop runs (then waits until the loop has done it). Idempotent.
  void Clear();
  size_t size() const { return clients_.size(); }

  // Called by a client whose connection has closed: removes it only when it
  // is still the client stored under its key. Engine thread.
  void OnClientDone(const ChunkKey& key, CHttpClient* client);
  // Called by a client that finished `key` on a connection that stays open:
  // it moves to the idle pool of its origin. Engine thread.
  void OnClientIdle(const ChunkKey& key, CHttpClient* client);
  // Called by an idle client whose connection ended. Engine thread.
  void OnIdleClosed(CHttpClient* client);
  // Called by a client whose kept connection closed before any answer: its
  // request goes out again on a new connection. Engine thread.
  void Retry(CHttpClient* client);
  size_t idle_count() const { return idle_.size(); }
  // Where the clients store what they fetch.
  CacheManager* cache() const { return cache_; }
  // The engine's sessions. Engine thread.
  CSessionMgr* sessions() const { return sessions_; }
  TrafficMeter* meter() const { return meter_; }

  void OnMessage(Message* msg) override;

private:
  static constexpr uint32_t kMsgClear = 1;
  static constexpr uint32_t kMsgDropSpares = 2;
  static constexpr uint32_t kMsgOpenSpares = 3;
  // Most idle connections kept to one origin, and in all.
  static constexpr size_t kMaxIdlePerOrigin = 8;
  static constexpr size_t kMaxIdle = 32;

public:
  // Most spare connections opened to one origin, and how long one waits for
  // a request.
  static constexpr size_t kMaxSparePerOrigin = 64;
  static constexpr int32_t kSpareLifeMs = 5000;

private:
  void Dispose(std::unique_ptr<CHttpClient> client);
  void BindThread();
  // Opens what Warm was asked for (on the thread Warm bound).
  void OpenSpares(const SocketAddress& origin, size_t count);
  // Closes the spare connections unused for kSpareLifeMs.
  void DropOldSpares();
  // Closes and disposes of the idle client at `it`; the next one after.
  std::vector<std::unique_ptr<CHttpClient>>::iterator
  DropIdle(std::vector<std::unique_ptr<CHttpClient>>::iterator it);
  void ClearOnThread();

  mutable ThreadChecker checker_;
  CacheManager* const cache_;
  CSessionMgr* const sessions_;
  TrafficMeter* const meter_; // not owned; null: not counted
  // The engine thread (seen at the first request); clients are disposed on it.
  Thread* thread_ = nullptr;
  std::atomic<std::thread::id> loop_thread_id_{};
  std::map<ChunkKey, std::unique_ptr<CHttpClient>> clients_;
  std::vector<std::unique_ptr<CHttpClient>> idle_;             // oldest first
  std::vector<std::pair<SocketAddress, size_t>> spare_wishes_; // for kMsgOpenSpares
};

} // namespace vod
