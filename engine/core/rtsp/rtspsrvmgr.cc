#include "engine/core/rtsp/rtspsrvmgr.h"

#include <cstring>
#include <future>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/p2p/sessionmgr.h"

namespace vod {
namespace {

// The stop carried to the loop; the waiting caller learns through `done`
// that it ran (or, when the message is dropped unrun, that it never will:
// the promise is then broken).
struct StopTask : MessageData {
  std::promise<void> done;
};

LoopbackListener::Options ListenerOptions() {
  LoopbackListener::Options options;
  options.kind = "rtsp";
  options.max_connections = CRtspSrvMgr::kMaxClients;
  options.backlog = CRtspSrvMgr::kListenBacklog;
  options.bind_attempts = CRtspSrvMgr::kMaxBindAttempts;
  options.next_port = &CRtspSrvMgr::NextPortAfterFailure;
  options.bind_failed = [](uint16_t port) {
    LOG(LS_INFO) << "Rtsp listen socket bind error. port " << port << " is used !";
  };
  return options;
}

} // namespace

CRtspSrvMgr::CRtspSrvMgr(Thread* thread, CSessionMgr* sessions, TrafficMeter* meter)
    : thread_(thread), sessions_(sessions), meter_(meter),
      listener_(ListenerOptions(), [this](uint32_t id) { return MakeClient(id); }) {}

// The base clears our queued messages (the thread may be gone by now). Stop
// has run (the engine stops before it destroys); the listener drops what is
// left.
CRtspSrvMgr::~CRtspSrvMgr() = default;

uint16_t CRtspSrvMgr::NextPortAfterFailure(uint32_t draw) {
  uint32_t port = (draw & 0x7FFF) % 65535;
  if (port <= kDefaultPort)
    port += kDefaultPort;
  return static_cast<uint16_t>(port);
}

bool CRtspSrvMgr::OnLoopOrIdle() const {
  return !thread_->started() || loop_thread_id_.load() == std::this_thread::get_id();
}

bool CRtspSrvMgr::Start(uint16_t port) {
  // Called on the loop (or before it runs): that is the loop's thread.
  if (thread_->started())
    NoteLoopThread();
  if (listener_.listening())
    return true;
  if (!listener_.Listen(thread_, port)) {
    switch (listener_.failure()) {
    case LoopbackListener::Failure::kSocket:
      LOG(LS_ERROR) << "rtsp: no socket: " << std::strerror(listener_.error());
      break;
    case LoopbackListener::Failure::kOption:
      LOG(LS_ERROR) << "rtsp: SetOption: " << std::strerror(listener_.error());
      break;
    case LoopbackListener::Failure::kBind:
      LOG(LS_ERROR) << "rtsp: no port could be bound, the RTSP server does not start";
      break;
    default:
      LOG(LS_ERROR) << "rtsp: listen: " << std::strerror(listener_.error());
      break;
    }
    return false;
  }
  const SocketAddress bound = listener_.address();
  {
    std::lock_guard<std::mutex> lock(head_mutex_);
    head_ = "rtsp://127.0.0.1:" + std::to_string(bound.port());
  }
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
  listener_.Close();
}

std::string CRtspSrvMgr::GetRtspHead() const {
  std::lock_guard<std::mutex> lock(head_mutex_);
  return head_;
}

SocketAddress CRtspSrvMgr::listen_address() const {
  return listener_.address();
}

std::unique_ptr<CConnection> CRtspSrvMgr::MakeClient(uint32_t id) {
  NoteLoopThread();
  auto server = std::make_unique<CRtspServer>(static_cast<int32_t>(id), this, sessions_);
  if (sessions_ != nullptr)
    server->set_session_id(sessions_->CreateSession(CSessionMgr::kRtsp, server.get()));
  return server;
}

void CRtspSrvMgr::RemoveClient(int32_t client_id) {
  if (client_id > 0)
    listener_.Remove(static_cast<uint32_t>(client_id));
}

CRtspServer* CRtspSrvMgr::FindClient(int32_t client_id) const {
  // Every connection of the listener is one MakeClient made.
  return client_id > 0 ? static_cast<CRtspServer*>(listener_.Find(static_cast<uint32_t>(client_id)))
                       : nullptr;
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
