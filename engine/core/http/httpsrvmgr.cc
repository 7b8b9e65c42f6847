#include "engine/core/http/httpsrvmgr.h"

#include <cassert>
#include <cstring>
#include <future>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/p2p/sessionmgr.h"

namespace vod {
namespace {

// A piece of work carried to the engine thread; the waiting caller learns
// through `done` that it ran (or, when the message is dropped unrun, that it
// never will: the promise is then broken).
struct RunTask : MessageData {
  explicit RunTask(std::function<void()> t) : task(std::move(t)) {}
  std::function<void()> task;
  std::promise<void> done;
};

LoopbackListener::Options ListenerOptions() {
  LoopbackListener::Options options;
  options.kind = "http";
  options.max_connections = CHttpSrvMgr::kMaxClients;
  options.backlog = CHttpSrvMgr::kListenBacklog;
  options.reuse_address = true;
  // Bytes of a chunk still arriving go on in pieces as they come; Nagle would
  // hold each piece until the player acknowledged the one before.
  options.no_delay = true;
  return options; // no other port is tried
}

} // namespace

CHttpSrvMgr::CHttpSrvMgr(CSessionMgr* sessions, uint16_t port, TrafficMeter* meter)
    : sessions_(sessions), port_(port), meter_(meter),
      listener_(ListenerOptions(), [this](uint32_t id) { return MakeClient(id); }) {}

// Stop has run (the engine stops before it destroys); the listener drops
// what is left.
CHttpSrvMgr::~CHttpSrvMgr() = default;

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
  if (listener_.listening())
    return true;
  if (!listener_.Listen(thread_, port_)) {
    const char* what =
        listener_.failure() == LoopbackListener::Failure::kOption ? "SetOption: " : "Bind: ";
    LOG(LS_ERROR) << what << std::strerror(listener_.error());
    return false;
  }
  LOG(LS_INFO) << "Listening HTTP at " << listener_.address().ToString();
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
  listener_.Close();
}

std::unique_ptr<CConnection> CHttpSrvMgr::MakeClient(uint32_t id) {
  NoteLoopThread();
  auto server = std::make_unique<CHttpServer>(id, this);
  server->set_session_id(sessions_->CreateSession(CSessionMgr::kHttp, server.get()));
  return server;
}

void CHttpSrvMgr::RemoveClient(uint32_t client_id) {
  listener_.Remove(client_id);
}

CHttpServer* CHttpSrvMgr::FindClient(uint32_t client_id) const {
  // Every connection of the listener is one MakeClient made.
  return static_cast<CHttpServer*>(listener_.Find(client_id));
}

SocketAddress CHttpSrvMgr::listen_address() const {
  return listener_.address();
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
