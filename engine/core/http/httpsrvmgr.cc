#include "engine/core/http/httpsrvmgr.h"

#include <cassert>
#include <cstring>
#include <future>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/p2p/sessionmgr.h"

namespace vod {
namespace {

constexpr uint32_t kLoopbackIp = 0x7F000001;

// A piece of work carried to the engine thread; the waiting caller learns
// through `done` that it ran (or, when the message is dropped unrun, that it
// never will: the promise is then broken).
struct RunTask : MessageData {
  explicit RunTask(std::function<void()> t) : task(std::move(t)) {}
  std::function<void()> task;
  std::promise<void> done;
};

} // namespace

CHttpSrvMgr::CHttpSrvMgr(CSessionMgr* sessions, uint16_t port, TrafficMeter* meter)
    : sessions_(sessions), port_(port), meter_(meter) {}

CHttpSrvMgr::~CHttpSrvMgr() {
  // Stop has run (the engine stops before it destroys); what is left here
  // has no socket on a live server any more.
  clients_.clear();
}

bool CHttpSrvMgr::OnLoopOrIdle() const {
  return !thread_->started() || loop_thread_id_.load() == std::this_thread::get_id();
}

bool CHttpSrvMgr::RunOnThread(const std::function<void()>& task) {
  if (OnLoopOrIdle()) {
    task();
    return true;
  }
  auto message = std::make_unique<RunTask>(task);
  std::future<void> done = message->done.get_future();
  thread_->Post(this, kMsgRunTask, std::move(message));
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    LOG(LS_ERROR) << "httpsrvmgr: the engine thread is quitting, task not run";
    return false;
  }
}

bool CHttpSrvMgr::Start(Thread* thread) {
  if (thread == nullptr)
    return false;
  if (thread_ != nullptr && thread_ != thread)
    Stop();
  if (thread_ != thread)
    loop_thread_id_.store(std::thread::id());
  thread_ = thread;
  bool ok = false;
  if (!RunOnThread([this, &ok] { ok = StartOnThread(); }))
    return false;
  return ok;
}

bool CHttpSrvMgr::StartOnThread() {
  assert(OnLoopOrIdle());
  if (listener_ != nullptr)
    return true;
  std::unique_ptr<AsyncSocket> socket = thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (socket == nullptr) {
    LOG(LS_ERROR) << "Bind: " << std::strerror(errno);
    return false;
  }
  if (socket->SetOption(AsyncSocket::OPT_REUSEADDR, 1) < 0 ||
      socket->SetOption(AsyncSocket::OPT_LINGER, 1) < 0) {
    LOG(LS_ERROR) << "SetOption: " << std::strerror(socket->GetError());
    return false;
  }
  const SocketAddress address(kLoopbackIp, port_);
  if (socket->Bind(address) < 0 || socket->Listen(kListenBacklog) < 0) {
    LOG(LS_ERROR) << "Bind: " << std::strerror(socket->GetError());
    return false;
  }
  socket->SignalReadEvent.Connect(this, &CHttpSrvMgr::OnAccept);
  listener_ = std::move(socket);
  LOG(LS_INFO) << "Listening HTTP at " << listener_->GetLocalAddress().ToString();
  thread_->PostDelayed(kHeartbeatMs, this, kMsgHeartbeat);
  // The loop's first turn tells us its OS thread.
  thread_->Post(this, kMsgHello);
  return true;
}

void CHttpSrvMgr::Stop() {
  if (thread_ == nullptr)
    return;
  RunOnThread([this] { StopOnThread(); });
  thread_ = nullptr;
  loop_thread_id_.store(std::thread::id());
}

void CHttpSrvMgr::StopOnThread() {
  assert(OnLoopOrIdle());
  thread_->Clear(this, kMsgHeartbeat);
  thread_->Clear(this, kMsgHello);
  if (listener_ != nullptr) {
    listener_->SignalReadEvent.Disconnect(this);
    listener_.reset();
  }
  while (!clients_.empty())
    RemoveClient(clients_.begin()->first);
}

void CHttpSrvMgr::OnAccept(AsyncSocket* /*socket*/) {
  NoteLoopThread();
  while (listener_ != nullptr) {
    SocketAddress peer;
    std::unique_ptr<AsyncSocket> accepted = listener_->Accept(&peer);
    if (accepted == nullptr)
      break;
    AcceptOne(std::move(accepted), peer);
  }
}

void CHttpSrvMgr::AcceptOne(std::unique_ptr<AsyncSocket> socket, const SocketAddress& peer) {
  if (clients_.size() >= kMaxClients) {
    LOG(LS_WARNING) << "too many http clients, refusing " << peer.ToString();
    return; // the socket closes as it goes
  }
  // Accepted sockets inherit the listener's zero linger on this platform; a
  // player connection must close gracefully, or the tail of an answer still
  // in the send buffer (the 404 page, the last chunk) would be discarded.
  socket->SetOption(AsyncSocket::OPT_LINGER, 0);
  // Bytes of a chunk still arriving go on in pieces as they come; Nagle would
  // hold each piece until the player acknowledged the one before.
  socket->SetOption(AsyncSocket::OPT_NODELAY, 1);
  const uint32_t id = next_client_id_++;
  auto server = std::make_unique<CHttpServer>(id, this);
  CHttpServer* raw = server.get();
  raw->set_session_id(sessions_->CreateSession(CSessionMgr::kHttp, raw));
  clients_.emplace(id, std::move(server));
  raw->Attach(std::move(socket));
  LOG(LS_INFO) << "accept one http client..." << peer.ToString();
}

void CHttpSrvMgr::RemoveClient(uint32_t client_id) {
  auto it = clients_.find(client_id);
  if (it == clients_.end())
    return;
  std::unique_ptr<CHttpServer> server = std::move(it->second);
  clients_.erase(it);
  // It may be on the call stack right now (asking for its own removal).
  thread_->Dispose(std::move(server));
}

CHttpServer* CHttpSrvMgr::FindClient(uint32_t client_id) const {
  auto it = clients_.find(client_id);
  return it != clients_.end() ? it->second.get() : nullptr;
}

SocketAddress CHttpSrvMgr::listen_address() const {
  return listener_ != nullptr ? listener_->GetLocalAddress() : SocketAddress();
}

void CHttpSrvMgr::OnMessage(Message* msg) {
  NoteLoopThread();
  try {
    switch (msg->message_id) {
    case kMsgHeartbeat:
      // Nothing to do each second but to keep the beat.
      thread_->PostDelayed(kHeartbeatMs, this, kMsgHeartbeat);
      break;
    case kMsgHello:
      break;
    case kMsgRunTask: {
      auto* run = static_cast<RunTask*>(msg->data.get());
      run->task();
      run->done.set_value();
      break;
    }
    default:
      break;
    }
  } catch (...) {
    LOG(LS_ERROR) << "*************Message ERROR**********MSGID\xEF\xBC\x9A" << msg->message_id;
  }
}

} // namespace vod
