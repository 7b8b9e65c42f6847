#include "engine/core/channelurl/asyncnamelookup.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/base/logging.h"
#include "engine/base/thread.h"

namespace vod {

// What the owner and its helper threads share: a helper posts only while the
// owner lives, and the owner's destructor takes the same lock to say it is
// gone, so no answer is posted to a destroyed handler.
struct CAsyncNameLookup::Shared {
  std::mutex mutex;
  bool gone = false; // guarded by mutex
};

namespace {

struct Answer : MessageData {
  std::string host;
  std::vector<uint32_t> ips;
};

} // namespace

CAsyncNameLookup::CAsyncNameLookup(Thread* thread, Done done, NameLookup lookup)
    : thread_(thread), done_(std::move(done)), lookup_(std::move(lookup)),
      shared_(std::make_shared<Shared>()) {}

CAsyncNameLookup::~CAsyncNameLookup() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->gone = true;
}

bool CAsyncNameLookup::Start(const std::string& host) {
  if (IsRunning(host))
    return true;
  try {
    std::thread([shared = shared_, thread = thread_, handler = this, host, lookup = lookup_] {
      auto answer = std::make_unique<Answer>();
      answer->host = host;
      if (!lookup(host, &answer->ips))
        answer->ips.clear();
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->gone)
        thread->Post(handler, kMsgAnswer, std::move(answer));
    }).detach();
  } catch (const std::system_error& e) {
    LOG(LS_ERROR) << "no thread for resolving " << host << ": " << e.what();
    return false;
  }
  running_.insert(host);
  return true;
}

void CAsyncNameLookup::OnMessage(Message* msg) {
  auto* answer = dynamic_cast<Answer*>(msg->data.get());
  if (msg->message_id != kMsgAnswer || answer == nullptr)
    return;
  running_.erase(answer->host);
  if (done_)
    done_(answer->host, answer->ips);
}

} // namespace vod
