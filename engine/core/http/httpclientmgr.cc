#include "engine/core/http/httpclientmgr.h"

#include <future>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/http/httpclient.h"

namespace vod {
namespace {

struct ClearTask : MessageData {
  std::promise<void> done;
};

} // namespace

CHttpClientMgr::CHttpClientMgr(CacheManager* cache, CSessionMgr* sessions, TrafficMeter* meter)
    : cache_(cache), sessions_(sessions), meter_(meter) {
  // Made on the host thread, used on the engine thread.
  checker_.Detach();
}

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
  if (thread_ == nullptr)
    thread_ = Thread::Current();
  loop_thread_id_.store(std::this_thread::get_id());
  const ChunkKey key{request.fileId, request.chunkIndex};
  Cancel(key);
  if (request.chunkIndex != kMetaChunk && request.chunkIndex != kCrcChunk) {
    // The most recently used connection first: the likeliest still open.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin() != request.origin)
        continue;
      std::unique_ptr<CHttpClient> client = std::move(*it);
      idle_.erase(std::next(it).base());
      CHttpClient* raw = client.get();
      clients_[key] = std::move(client);
      raw->Restart(key, request.sessionId, request);
      return true;
    }
  }
  auto client = std::make_unique<CHttpClient>(key, request.sessionId, this);
  CHttpClient* raw = client.get();
  clients_[key] = std::move(client);
  if (!raw->Start(request)) {
    raw->Abandon();
    auto it = clients_.find(key);
    Dispose(std::move(it->second));
    clients_.erase(it);
    return false;
  }
  return true;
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
  idle_.push_back(std::move(it->second));
  clients_.erase(it);
  size_t same_origin = 0;
  for (const auto& idle : idle_)
    same_origin += idle->origin() == client->origin() ? 1 : 0;
  // Over the caps: the oldest idle connection (of this origin when it has
  // too many) goes.
  while (idle_.size() > kMaxIdle || same_origin > kMaxIdlePerOrigin) {
    auto victim = idle_.begin();
    if (same_origin > kMaxIdlePerOrigin) {
      while ((*victim)->origin() != client->origin())
        ++victim;
      --same_origin;
    } else if ((*victim)->origin() == client->origin()) {
      --same_origin;
    }
    std::unique_ptr<CHttpClient> gone = std::move(*victim);
    idle_.erase(victim);
    gone->Abandon();
    Dispose(std::move(gone));
  }
}

void CHttpClientMgr::OnIdleClosed(CHttpClient* client) {
  VOD_DCHECK_RUN_ON(&checker_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->get() != client)
      continue;
    std::unique_ptr<CHttpClient> gone = std::move(*it);
    idle_.erase(it);
    gone->Abandon();
    Dispose(std::move(gone));
    return;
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
  if (fresh->StartAgain(*failed)) {
    it->second = std::move(fresh);
  } else {
    clients_.erase(it);
    fresh->Abandon();
    Dispose(std::move(fresh));
    cache_->ClearRequested(key);
  }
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
  while (!clients_.empty())
    Cancel(clients_.begin()->first);
  while (!idle_.empty()) {
    std::unique_ptr<CHttpClient> gone = std::move(idle_.back());
    idle_.pop_back();
    gone->Abandon();
    Dispose(std::move(gone));
  }
}

void CHttpClientMgr::Clear() {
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
    done.get();
  } catch (const std::future_error&) {
    LOG(LS_ERROR) << "CHttpClientMgr: the engine thread is quitting, clear not run";
  }
}

void CHttpClientMgr::OnMessage(Message* msg) {
  if (msg->message_id != kMsgClear)
    return;
  ClearOnThread();
  if (auto* task = dynamic_cast<ClearTask*>(msg->data.get()))
    task->done.set_value();
}

} // namespace vod
