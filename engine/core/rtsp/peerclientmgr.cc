/*
 * Owns the source clients, one per source address and file, and drives them from the engine
 * thread. A repeating step message polls every client, Connect creates a client or reuses one for
 * a session, and clients report back through OnClientFinished and NoteRedirect. Redirects recorded
 * earlier rewrite the address before the lookup. A removed client leaves the map at once but is
 * deleted later through the thread's Dispose. ClearFromHost lets another thread clear every client
 * and wait until that is done.
 */
#include "engine/core/rtsp/peerclientmgr.h"

#include <cassert>
#include <future>
#include <vector>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/rtsp/peerclient.h"
#include "engine/core/rtsp/sourcehooks.h"
#include "engine/core/rtsp/streamsourceuser.h"

namespace vod {
namespace {

struct ClearTask : MessageData {
  std::promise<void> done;
};

} // namespace

CPeerClientMgr::CPeerClientMgr(Thread* thread, CSourceHooks* hooks, TrafficMeter* meter)
    : thread_(thread), hooks_(hooks), meter_(meter) {
  // Made on the host thread, used on the engine thread.
  checker_.Detach();
  // Without a thread no step message runs, and clients advance only through explicit Poll calls.
  if (thread_ != nullptr)
    thread_->PostDelayed(kStepMs, this, kMsgStep);
}

CPeerClientMgr::~CPeerClientMgr() {
  // The engine deletes its thread before its modules: the timer message goes
  // with this handler (MessageHandler clears it), the thread is not touched.
  for (auto& [key, client] : clients_)
    client->Abandon();
}

bool CPeerClientMgr::Connect(const SocketAddress& address, const FileId& file,
                             const std::string& path, CStreamSourceUser* user) {
  VOD_DCHECK_RUN_ON(&checker_);
  // After a clear no new client is made: the caller gets false, and OnSourceFailed is not called.
  if (cleared_.load())
    return false;
  const SocketAddress target = Resolve(address, file);
  auto it = clients_.find({target, file});
  if (it != clients_.end()) {
    it->second->AttachUser(user);
    // A reused client gets a step at once, so the newly attached user's chunk can be asked for
    // without waiting for the poll.
    it->second->RequestStep();
    return true;
  }
  auto client = std::make_unique<CPeerClient>(target, file, path, hooks_, this);
  CPeerClient* raw = client.get();
  raw->AttachUser(user);
  // The client goes into the map before Start, keyed by the resolved address.
  clients_.emplace(Key{target, file}, std::move(client));
  if (!raw->Start()) {
    LOG(LS_WARNING) << "peerclient could not start a connect to " << target.ToString();
    // On a failed start the client is taken out again, and the source and this user are told. No
    // other user can be attached to it yet.
    auto done = clients_.find({target, file});
    std::unique_ptr<CPeerClient> gone = std::move(done->second);
    clients_.erase(done);
    gone->Abandon();
    hooks_->SourceFailed(target);
    user->OnSourceFailed();
    Dispose(std::move(gone));
    return false;
  }
  return true;
}

void CPeerClientMgr::DetachSession(CStreamSourceUser* user) {
  VOD_DCHECK_RUN_ON(&checker_);
  const FileId file = user->SourceFileId();
  std::vector<Key> empty;
  for (auto& [key, client] : clients_) {
    // Only clients for the session's file are checked. Emptied clients are collected and removed
    // after the walk, because removal erases from the map.
    if (key.second == file && client->DetachUser(user) && !client->HasUsers())
      empty.push_back(key);
  }
  for (const Key& key : empty)
    RemoveClient(key.first, key.second);
}

void CPeerClientMgr::RemoveClient(const SocketAddress& address, const FileId& file) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = clients_.find({address, file});
  if (it == clients_.end())
    return;
  std::unique_ptr<CPeerClient> client = std::move(it->second);
  clients_.erase(it);
  // Bye and Flush run before Abandon closes the connection, so the goodbye goes out first. Abandon
  // also keeps the close from calling back into the manager.
  client->SendBye();
  client->Flush();
  client->Abandon();
  Dispose(std::move(client));
}

void CPeerClientMgr::OnClientFinished(CPeerClient* client) {
  auto it = clients_.find({client->source(), client->file()});
  // Acts only on the client held under its key, so a finished stale client cannot remove another
  // client with the same address and file.
  if (it == clients_.end() || it->second.get() != client)
    return;
  RemoveClient(client->source(), client->file());
}

void CPeerClientMgr::NoteRedirect(const SocketAddress& address, const FileId& file, uint16_t port) {
  SocketAddress to(address.ip(), port);
  // A redirect to the same address would point only at itself and is not recorded. A later
  // redirect for the same key replaces the earlier one.
  if (to == address)
    return;
  redirects_[{address, file}] = to;
}

SocketAddress CPeerClientMgr::Resolve(const SocketAddress& address, const FileId& file) const {
  // A chain longer than a few hops (or a loop) ends where it stands.
  SocketAddress at = address;
  // Example: with A to B and B to C recorded, A resolves to C when kMaxRedirectHops is at least 2.
  for (int hop = 0; hop < kMaxRedirectHops; ++hop) {
    auto it = redirects_.find({at, file});
    if (it == redirects_.end())
      break;
    at = it->second;
  }
  return at;
}

CPeerClient* CPeerClientMgr::Find(const SocketAddress& address, const FileId& file) const {
  auto it = clients_.find({address, file});
  return it != clients_.end() ? it->second.get() : nullptr;
}

void CPeerClientMgr::Poll() {
  VOD_DCHECK_RUN_ON(&checker_);
  // A step may remove its client: walk the keys, not the map.
  std::vector<Key> keys;
  for (const auto& [key, client] : clients_)
    keys.push_back(key);
  for (const Key& key : keys) {
    auto it = clients_.find(key);
    if (it != clients_.end())
      it->second->RequestStep();
  }
}

void CPeerClientMgr::Clear() {
  VOD_DCHECK_RUN_ON(&checker_);
  ClearOnThread();
}

void CPeerClientMgr::ClearFromHost() {
  // Called on the engine thread, it would wait for a task that thread could never run, hence the
  // assertion.
  assert(loop_thread_.load() != std::this_thread::get_id());
  // Without a running thread, the clear runs right here.
  if (thread_ == nullptr || !thread_->started()) {
    ClearOnThread();
    return;
  }
  auto task = std::make_unique<ClearTask>();
  std::future<void> done = task->done.get_future();
  thread_->Post(this, kMsgClear, std::move(task));
  try {
    // Blocks until the engine thread has run the clear. If the message is destroyed unhandled, its
    // promise goes with it and get throws future_error.
    done.get();
  } catch (const std::future_error&) {
    LOG(LS_ERROR) << "CPeerClientMgr: the engine thread is quitting, clear not run";
  }
}

void CPeerClientMgr::ClearOnThread() {
  // Set first, so Connect refuses new clients and the step timer stops reposting.
  cleared_.store(true);
  while (!clients_.empty()) {
    auto it = clients_.begin();
    std::unique_ptr<CPeerClient> client = std::move(it->second);
    clients_.erase(it);
    client->Abandon();
    Dispose(std::move(client));
  }
}

void CPeerClientMgr::Dispose(std::unique_ptr<CPeerClient> client) {
  // The client may be on the call stack (its own callbacks end it).
  if (thread_ != nullptr)
    thread_->Dispose(std::move(client));
}

void CPeerClientMgr::OnMessage(Message* msg) {
  // Recorded for the assertion in ClearFromHost.
  loop_thread_.store(std::this_thread::get_id());
  if (msg->message_id == kMsgStep) {
    Poll();
    if (!cleared_.load())
      thread_->PostDelayed(kStepMs, this, kMsgStep);
    return;
  }
  if (msg->message_id == kMsgClear) {
    Clear();
    // The host waiting in ClearFromHost is released only after the clear has run.
    if (auto* task = dynamic_cast<ClearTask*>(msg->data.get()))
      task->done.set_value();
  }
}

} // namespace vod
