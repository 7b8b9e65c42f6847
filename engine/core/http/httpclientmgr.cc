/*
 * Keeps one running client per chunk key in clients_ and a pool of idle open connections in idle_,
 * oldest first. RequestChunk hands a data chunk to the newest idle connection to the same origin,
 * or else starts a new client. Clients report back through OnClientDone, OnClientIdle,
 * OnIdleClosed or Retry. Every removal goes through Abandon and then Dispose, which defers
 * deletion to the engine thread's queue. Spares asked for by Warm are batched in spare_wishes_,
 * opened by a kMsgOpenSpares message and closed by a later kMsgDropSpares message when still
 * unused.
 */
#include "engine/core/http/httpclientmgr.h"

#include <algorithm>
#include <future>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/http/httpclient.h"
#include "engine/platform/ticks.h"

namespace vod {
namespace {

// Carries the promise Clear waits on; if the task is destroyed without OnMessage setting it, the
// broken promise makes done.get() throw future_error.
struct ClearTask : MessageData {
  std::promise<void> done;
};

} // namespace

CHttpClientMgr::CHttpClientMgr(CacheManager* cache, CSessionMgr* sessions, TrafficMeter* meter)
    : cache_(cache), sessions_(sessions), meter_(meter) {
  // Made on the host thread, used on the engine thread.
  checker_.Detach();
}

// The clients are deleted right here by the containers' destructors, not through Dispose, since
// the loop no longer runs.
CHttpClientMgr::~CHttpClientMgr() {
  for (auto& [key, client] : clients_)
    client->Abandon();
  for (auto& client : idle_)
    client->Abandon();
}

bool CHttpClientMgr::RequestChunk(const OriginRequest& request) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (request.playerRequest == nullptr)
    return false;
  // Records thread_ on the first request so that Dispose and the posted messages have a thread to
  // use.
  BindThread();
  const ChunkKey key{request.fileId, request.chunkIndex};
  // Cancel first: overwriting clients_[key] would otherwise delete the old client at once, perhaps
  // while it is still on the call stack.
  Cancel(key);
  // Meta and CRC requests always get a new connection; only data chunks reuse idle ones.
  if (request.chunkIndex != kMetaChunk && request.chunkIndex != kCrcChunk) {
    // The most recently used connection first: the likeliest still open.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin() != request.origin)
        continue;
      std::unique_ptr<CHttpClient> client = std::move(*it);
      // Turns the reverse iterator into the forward iterator of the same element; rbegin() becomes
      // end() - 1.
      idle_.erase(std::next(it).base());
      CHttpClient* raw = client.get();
      // Stored before Restart, so callbacks raised during Restart find this client under its key.
      clients_[key] = std::move(client);
      raw->Restart(key, request.sessionId, request);
      return true;
    }
  }
  auto client = std::make_unique<CHttpClient>(key, request.sessionId, this);
  CHttpClient* raw = client.get();
  clients_[key] = std::move(client);
  // On an immediate connect failure the entry is removed and its deletion is deferred, so a false
  // return leaves nothing stored.
  if (!raw->Start(request)) {
    raw->Abandon();
    auto it = clients_.find(key);
    Dispose(std::move(it->second));
    clients_.erase(it);
    return false;
  }
  return true;
}

void CHttpClientMgr::Warm(const SocketAddress& origin, size_t count) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (origin.ip() == 0 || origin.port() == 0 || count == 0)
    return; // no origin known yet (a schedule still to be answered)
  BindThread();
  if (thread_ == nullptr)
    return;
  // Connects are quick, but dozens of them would hold back the requests
  // whose connects are already under way: those go out in the next wait for
  // socket events, and this runs after it.
  if (spare_wishes_.empty())
    thread_->PostDelayed(1, this, kMsgOpenSpares);
  // Only the first wish of a batch posts kMsgOpenSpares; Warm calls made before it fires join that
  // batch.
  spare_wishes_.emplace_back(origin, count);
}

void CHttpClientMgr::OpenSpares(const SocketAddress& origin, size_t count) {
  // Tops up to the wanted number instead of adding to it: with count 10 and 4 spares already
  // waiting, 6 are opened.
  size_t waiting = 0;
  for (const auto& idle : idle_)
    waiting += idle->spare() && idle->origin() == origin ? 1 : 0;
  const size_t want = std::min(count, kMaxSparePerOrigin);
  size_t opened = 0;
  while (waiting + opened < want) {
    auto client = std::make_unique<CHttpClient>(ChunkKey{}, 0, this);
    if (!client->StartWarm(origin)) {
      client->Abandon();
      Dispose(std::move(client));
      // The first immediate connect failure ends the batch, with no retry.
      break;
    }
    idle_.push_back(std::move(client));
    ++opened;
  }
  // One drop message per opened batch; DropOldSpares judges each spare by its own spare_tick, so
  // younger spares survive an early message.
  if (opened > 0)
    thread_->PostDelayed(kSpareLifeMs, this, kMsgDropSpares);
}

void CHttpClientMgr::DropSpares(const SocketAddress& origin) {
  VOD_DCHECK_RUN_ON(&checker_);
  // Also drops the wishes not yet opened, so a pending batch opens nothing for this origin.
  std::erase_if(spare_wishes_, [&](const auto& wish) { return wish.first == origin; });
  for (auto it = idle_.begin(); it != idle_.end();) {
    if ((*it)->spare() && (*it)->origin() == origin)
      it = DropIdle(it);
    else
      ++it;
  }
}

void CHttpClientMgr::DropOldSpares() {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if ((*it)->spare() && TimeSince((*it)->spare_tick()) >= kSpareLifeMs)
      it = DropIdle(it);
    else
      ++it;
  }
}

std::vector<std::unique_ptr<CHttpClient>>::iterator
CHttpClientMgr::DropIdle(std::vector<std::unique_ptr<CHttpClient>>::iterator it) {
  std::unique_ptr<CHttpClient> gone = std::move(*it);
  it = idle_.erase(it);
  gone->Abandon();
  Dispose(std::move(gone));
  return it;
}

void CHttpClientMgr::BindThread() {
  if (thread_ == nullptr)
    thread_ = Thread::Current();
  // Refreshed on each bind because Clear reads it from the host thread to tell whether it runs on
  // the loop.
  loop_thread_id_.store(std::this_thread::get_id());
}

CHttpClient* CHttpClientMgr::IsPending(const ChunkKey& key) const {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = clients_.find(key);
  return it != clients_.end() ? it->second.get() : nullptr;
}

void CHttpClientMgr::Cancel(const ChunkKey& key) {
  auto it = clients_.find(key);
  if (it == clients_.end())
    return;
  std::unique_ptr<CHttpClient> client = std::move(it->second);
  clients_.erase(it);
  client->Abandon();
  Dispose(std::move(client));
}

void CHttpClientMgr::OnClientDone(const ChunkKey& key, CHttpClient* client) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = clients_.find(key);
  // Identity check: a client that Cancel or Retry already replaced may still report, and must not
  // remove its successor.
  if (it == clients_.end() || it->second.get() != client)
    return; // already replaced or cancelled; its owner disposes of it
  std::unique_ptr<CHttpClient> done = std::move(it->second);
  clients_.erase(it);
  Dispose(std::move(done));
}

void CHttpClientMgr::OnClientIdle(const ChunkKey& key, CHttpClient* client) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = clients_.find(key);
  if (it == clients_.end() || it->second.get() != client)
    return;
  // Appending keeps idle_ oldest first, which the trimming below relies on.
  idle_.push_back(std::move(it->second));
  clients_.erase(it);
  // Spares have their own bound and life: only used connections count here.
  size_t used = 0;
  size_t same_origin = 0;
  for (const auto& idle : idle_) {
    if (idle->spare())
      continue;
    ++used;
    same_origin += idle->origin() == client->origin() ? 1 : 0;
  }
  // Over the caps: the oldest idle connection (of this origin when it has
  // too many) goes.
  auto victim = idle_.begin();
  // Example: with 9 used connections to this origin, other origins' entries are skipped and this
  // origin's oldest is dropped; with 33 in all, the oldest non-spare of any origin goes.
  while (used > kMaxIdle || same_origin > kMaxIdlePerOrigin) {
    if ((*victim)->spare() ||
        (same_origin > kMaxIdlePerOrigin && (*victim)->origin() != client->origin())) {
      ++victim;
      continue;
    }
    if ((*victim)->origin() == client->origin())
      --same_origin;
    --used;
    victim = DropIdle(victim);
  }
}

void CHttpClientMgr::OnIdleClosed(CHttpClient* client) {
  VOD_DCHECK_RUN_ON(&checker_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->get() == client) {
      // Return at once: the erase has invalidated the loop's iterator.
      DropIdle(it);
      return;
    }
  }
}

void CHttpClientMgr::Retry(CHttpClient* client) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = clients_.find(client->key());
  if (it == clients_.end() || it->second.get() != client)
    return;
  std::unique_ptr<CHttpClient> failed = std::move(it->second);
  const ChunkKey key = failed->key();
  auto fresh = std::make_unique<CHttpClient>(key, failed->session_id(), this);
  // The new client takes over the same map slot; if it cannot connect, the requested mark is
  // cleared because nothing will fetch the chunk.
  if (fresh->StartAgain(*failed)) {
    it->second = std::move(fresh);
  } else {
    clients_.erase(it);
    fresh->Abandon();
    Dispose(std::move(fresh));
    cache_->ClearRequested(key);
  }
  // failed is disposed of last because StartAgain copies its request.
  failed->Abandon();
  Dispose(std::move(failed));
}

void CHttpClientMgr::Dispose(std::unique_ptr<CHttpClient> client) {
  // The client may be on the call stack (its own callbacks end it): delete it
  // when the queue reaches the dispose message.
  if (thread_ != nullptr)
    thread_->Dispose(std::move(client));
}

void CHttpClientMgr::ClearOnThread() {
  spare_wishes_.clear();
  while (!clients_.empty())
    Cancel(clients_.begin()->first);
  while (!idle_.empty())
    DropIdle(idle_.begin());
}

void CHttpClientMgr::Clear() {
  // Also run directly when the loop has not started, since a posted message would never be
  // handled.
  const bool on_loop = thread_ == nullptr || !thread_->started() ||
                       loop_thread_id_.load() == std::this_thread::get_id();
  if (on_loop) {
    ClearOnThread();
    return;
  }
  auto task = std::make_unique<ClearTask>();
  std::future<void> done = task->done.get_future();
  thread_->Post(this, kMsgClear, std::move(task));
  try {
    // Blocks the host thread until the loop has run ClearOnThread.
    done.get();
  } catch (const std::future_error&) {
    LOG(LS_ERROR) << "CHttpClientMgr: the engine thread is quitting, clear not run";
  }
}

void CHttpClientMgr::OnMessage(Message* msg) {
  if (msg->message_id == kMsgDropSpares) {
    DropOldSpares();
    return;
  }
  if (msg->message_id == kMsgOpenSpares) {
    // Moved out and cleared, so wishes added while opening start a new batch with their own
    // message.
    const auto wishes = std::move(spare_wishes_);
    spare_wishes_.clear();
    for (const auto& [origin, count] : wishes)
      OpenSpares(origin, count);
    return;
  }
  if (msg->message_id != kMsgClear)
    return;
  ClearOnThread();
  // The cast checks that the message data is a ClearTask before the promise is set.
  if (auto* task = dynamic_cast<ClearTask*>(msg->data.get()))
    task->done.set_value();
}

} // namespace vod
