#include "engine/core/p2p/sessionmgr.h"

#include "engine/base/logging.h"
#include "engine/base/thread.h"

namespace vod {
CSessionMgr::~CSessionMgr() {
  Close();
}

CSessionMgr::CSessionMgr() {
  // Made on the host thread, used on the engine thread.
  checker_.Detach();
}

void CSessionMgr::Init(Thread* thread) {
  checker_.Detach();
  thread_ = thread;
  thread_->PostDelayed(kPumpPeriodMs, this, kMsgPump);
}

void CSessionMgr::Close() {
  // The loop has stopped: sessions going below may reach back from here.
  checker_.Detach();
  if (thread_ != nullptr)
    thread_->Clear(this);
  thread_ = nullptr;
  pump_soon_posted_ = false; // the engine deletes its thread before the modules
  // Destroyed one at a time in id order; a destructor that reaches back into
  // the manager finds the remaining sessions intact.
  while (!sessions_.empty()) {
    auto node = sessions_.extract(sessions_.begin());
    node.mapped().reset();
  }
  graveyard_.clear();
  checker_.Detach();
}

void CSessionMgr::RegisterKind(int kind, Factory factory) {
  factories_[kind] = std::move(factory);
}

uint32_t CSessionMgr::CreateSession(int kind, CConnection* connection) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = factories_.find(kind);
  if (it == factories_.end() || !it->second)
    return kNoSession;
  std::unique_ptr<CSession> session = it->second(connection);
  if (session == nullptr)
    return kNoSession;
  const uint32_t id = session->id();
  session->set_pump_requester([this] { PumpSoon(); });
  sessions_[id] = std::move(session);
  return id;
}

CSession* CSessionMgr::GetSession(uint32_t id) const {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

bool CSessionMgr::DestroySession(uint32_t id) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return false;
  std::unique_ptr<CSession> session = std::move(it->second);
  sessions_.erase(it);
  if (pumping_)
    graveyard_.push_back(std::move(session)); // it may be on the call stack
  return true;
}

void CSessionMgr::PumpSoon() {
  if (thread_ == nullptr || pump_soon_posted_)
    return;
  pump_soon_posted_ = true;
  thread_->Post(this, kMsgPumpSoon);
}

void CSessionMgr::OnMessage(Message* msg) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (msg->message_id == kMsgPumpSoon) {
    pump_soon_posted_ = false;
    PumpAll(/*with_timers=*/false);
    return;
  }
  if (msg->message_id != kMsgPump)
    return;
  PumpAll();
  thread_->PostDelayed(kPumpPeriodMs, this, kMsgPump);
}

void CSessionMgr::PumpAll(bool with_timers) {
  pumping_ = true;
  // Walk by id rather than by iterator: a session may destroy itself or
  // another one (and new ones may be created) during its turn.
  uint32_t next = 0;
  while (true) {
    auto it = sessions_.lower_bound(next);
    if (it == sessions_.end())
      break;
    const uint32_t id = it->first;
    CSession* session = it->second.get();
    if (with_timers)
      session->OnTimer();
    if (GetSession(id) == session)
      session->Pump();
    if (id == 0xFFFFFFFFu)
      break;
    next = id + 1;
  }
  pumping_ = false;
  graveyard_.clear();
}

} // namespace vod
