#include "engine/core/rtsp/rtspsrvmgr.h"

#include <cstring>
#include <ctime>
#include <future>
#include <random>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/p2p/sessionmgr.h"

namespace vod {
namespace {

constexpr uint32_t kLoopbackIp = 0x7F000001;

// The stop carried to the loop; the waiting caller learns through `done`
// that it ran (or, when the message is dropped unrun, that it never will:
// the promise is then broken).
struct StopTask : MessageData {
  std::promise<void> done;
};

} // namespace

CRtspSrvMgr::CRtspSrvMgr(Thread* thread, CSessionMgr* sessions, TrafficMeter* meter)
    : thread_(thread), sessions_(sessions), meter_(meter) {}

CRtspSrvMgr::~CRtspSrvMgr() {
  // The base clears our queued messages (the thread may be gone by now). Stop has run (the engine
  // stops before it destroys); what is left has no socket on a live server any more.
  clients_.clear();
}

uint16_t CRtspSrvMgr::NextPortAfterFailure(uint32_t draw) {
  uint32_t port = (draw & 0x7FFF) % 65535;
  if (port <= kDefaultPort)
    port += kDefaultPort;
  return static_cast<uint16_t>(port);
}

bool CRtspSrvMgr::OnLoopOrIdle() const {
  return !thread_->started() || loop_thread_id_.load() == std::this_thread::get_id();
}

bool CRtspSrvMgr::BindListener(AsyncSocket* socket, uint16_t port) {
  std::minstd_rand draws(static_cast<uint32_t>(std::time(nullptr)) ^
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
  for (int attempt = 0; attempt < kMaxBindAttempts; ++attempt) {
    if (socket->Bind(SocketAddress(kLoopbackIp, port)) == 0)
      return true;
    LOG(LS_INFO) << "Rtsp listen socket bind error. port " << port << " is used !";
    port = NextPortAfterFailure(static_cast<uint32_t>(draws()));
  }
  return false;
}

bool CRtspSrvMgr::Start(uint16_t port) {
  // Called on the loop (or before it runs): that is the loop's thread.
  if (thread_->started())
    NoteLoopThread();
  if (listener_ != nullptr)
    return true;
  std::unique_ptr<AsyncSocket> socket = thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (socket == nullptr) {
    LOG(LS_ERROR) << "rtsp: no socket: " << std::strerror(errno);
    return false;
  }
  // Closing the listener resets at once; accepted sockets turn it off again.
  socket->SetOption(AsyncSocket::OPT_LINGER, 1);
  // An unbound socket must never listen: the system would bind it to every
  // address on a random port, reachable from the network.
  if (!BindListener(socket.get(), port)) {
    LOG(LS_ERROR) << "rtsp: no port could be bound, the RTSP server does not start";
    return false;
  }
  const SocketAddress bound = socket->GetLocalAddress();
  if (socket->Listen(kListenBacklog) < 0) {
    LOG(LS_ERROR) << "rtsp: listen: " << std::strerror(socket->GetError());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(head_mutex_);
    head_ = "rtsp://127.0.0.1:" + std::to_string(bound.port());
  }
  socket->SignalReadEvent.Connect(this, &CRtspSrvMgr::OnAccept);
  listener_ = std::move(socket);
  thread_->PostDelayed(kTimerMs, this, kMsgTimer);
  LOG(LS_INFO) << "Listening RTSP at " << bound.ToString();
  return true;
}

void CRtspSrvMgr::Stop() {
  if (OnLoopOrIdle()) {
    StopOnLoop();
    return;
  }
  auto task = std::make_unique<StopTask>();
  std::future<void> done = task->done.get_future();
  thread_->Post(this, kMsgStop, std::move(task));
  try {
    done.get();
  } catch (const std::future_error&) {
    LOG(LS_ERROR) << "rtspsrvmgr: the engine thread is quitting, stop not run";
  }
}

void CRtspSrvMgr::StopOnLoop() {
  thread_->Clear(this, kMsgTimer);
  if (listener_ != nullptr) {
    listener_->SignalReadEvent.Disconnect(this);
    thread_->Dispose(std::move(listener_));
  }
  while (!clients_.empty())
    RemoveClient(clients_.begin()->first);
}

std::string CRtspSrvMgr::GetRtspHead() const {
  std::lock_guard<std::mutex> lock(head_mutex_);
  return head_;
}

SocketAddress CRtspSrvMgr::listen_address() const {
  return listener_ != nullptr ? listener_->GetLocalAddress() : SocketAddress();
}

void CRtspSrvMgr::OnAccept(AsyncSocket* /*socket*/) {
  NoteLoopThread();
  while (listener_ != nullptr) {
    SocketAddress peer;
    std::unique_ptr<AsyncSocket> accepted = listener_->Accept(&peer);
    if (accepted == nullptr)
      break;
    AcceptOne(std::move(accepted), peer);
  }
}

void CRtspSrvMgr::AcceptOne(std::unique_ptr<AsyncSocket> socket, const SocketAddress& peer) {
  if (clients_.size() >= kMaxClients) {
    LOG(LS_WARNING) << "too many rtsp clients, refusing " << peer.ToString();
    return; // the socket closes as it goes
  }
  // Accepted sockets inherit the listener's zero linger; a player connection
  // must close gracefully, or the tail of what was sent would be discarded.
  socket->SetOption(AsyncSocket::OPT_LINGER, 0);
  const int32_t id = next_client_id_++;
  auto server = std::make_unique<CRtspServer>(id, this, sessions_);
  CRtspServer* raw = server.get();
  if (sessions_ != nullptr)
    raw->set_session_id(sessions_->CreateSession(CSessionMgr::kRtsp, raw));
  clients_.emplace(id, std::move(server));
  raw->Attach(std::move(socket));
  LOG(LS_INFO) << "accept one rtsp client..." << peer.ToString();
}

void CRtspSrvMgr::RemoveClient(int32_t client_id) {
  auto it = clients_.find(client_id);
  if (it == clients_.end())
    return;
  std::unique_ptr<CRtspServer> server = std::move(it->second);
  clients_.erase(it);
  // It may be on the call stack right now (asking for its own removal).
  thread_->Dispose(std::move(server));
}

CRtspServer* CRtspSrvMgr::FindClient(int32_t client_id) const {
  auto it = clients_.find(client_id);
  return it != clients_.end() ? it->second.get() : nullptr;
}

void CRtspSrvMgr::OnMessage(Message* msg) {
  NoteLoopThread();
  try {
    switch (msg->message_id) {
    case kMsgTimer:
      thread_->PostDelayed(kTimerMs, this, kMsgTimer);
      break;
    case kMsgStop: {
      StopOnLoop();
      static_cast<StopTask*>(msg->data.get())->done.set_value();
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
