#include "engine/base/thread.h"

#include <pthread.h>
#include <sched.h>
#include <system_error>

#include "engine/base/logging.h"
#include "engine/base/threadmanager.h"
#include "engine/platform/ticks.h"

namespace vod {

Thread::Thread(SocketServer* ss) : MessageQueue(ss) {}

Thread::~Thread() {
  // Whatever Stop did before (it returns at once on a quitting thread), the
  // OS thread must be gone before the queue it runs on is torn down.
  Quit();
  Join();
  if (thread_.joinable())
    thread_.detach(); // destroyed from its own thread: nothing left to wait for
  if (registered())
    Clear(nullptr, kMQIdAny);
}

Thread* Thread::Current() {
  return ThreadManager::Instance()->CurrentThread();
}

bool Thread::IsCurrent() const {
  return ThreadManager::Instance()->CurrentThread() == this;
}

bool Thread::Start() {
  if (thread_.joinable()) {
    if (!IsQuitting())
      return false; // running
    // Quitting (Stop returned at once, or it quit itself): let it end first.
    Join();
    if (thread_.joinable())
      return false; // asked from the thread itself
  }
  Restart();
  try {
    thread_ = std::thread([this] {
      ThreadManager::Instance()->SetCurrent(this);
      if (priority_ == PRIORITY_IDLE) {
        sched_param param{};
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
      }
      Run();
      ThreadManager::Instance()->SetCurrent(nullptr);
    });
  } catch (const std::system_error& e) {
    LOG(LS_ERROR) << "Thread::Start: " << e.what();
    return false;
  }
  started_.store(true);
  return true;
}

void Thread::Stop() {
  if (IsQuitting())
    return;
  Quit();
  Join();
}

void Thread::Join() {
  if (!thread_.joinable())
    return;
  if (thread_.get_id() == std::this_thread::get_id())
    return; // a thread cannot wait for itself; it has quit and will end
  thread_.join();
  started_.store(false);
}

void Thread::Run() {
  ProcessMessages(SocketServer::kForever);
}

bool Thread::ProcessMessages(int cms) {
  const uint32_t end = cms == SocketServer::kForever ? 0 : TimeAfter(cms);
  int remaining = cms;
  while (true) {
    Message msg;
    if (!Get(&msg, remaining))
      return !IsQuitting();
    Dispatch(&msg);
    if (cms != SocketServer::kForever) {
      remaining = TimeDiff(end, Time());
      if (remaining <= 0)
        return true;
    }
  }
}

} // namespace vod
