/*
 * Runs a background thread that makes Redis connections on demand. While wanted_ is set it
 * connects, checks the link with PING and loads each script, then parks the connection and the
 * script SHA1s in ready_ for Take. A failure is logged once per outage and retried after pauses of
 * 50, 100, 200 ms and so on, up to 2000 ms. Retry raises wanted_ again after the loop reports a
 * broken connection. All shared fields are read and written under mutex_.
 */
#include "servers/tracker/redisconnector.h"

#include <algorithm>
#include <chrono>
#include <hiredis/hiredis.h>

#include "engine/base/logging.h"

namespace vod::servers {
namespace {

constexpr int kFirstPauseMs = 50;
constexpr int kLongestPauseMs = 2000;

// 1500 ms gives {1 s, 500000 us}.
timeval Timeval(int ms) {
  return {ms / 1000, (ms % 1000) * 1000};
}

} // namespace

void RedisContextDeleter::operator()(redisContext* c) const {
  redisFree(c);
}

RedisConnector::RedisConnector(std::string host, uint16_t port, std::vector<std::string> scripts,
                               int command_timeout_ms)
    : host_(std::move(host)), port_(port), scripts_(std::move(scripts)),
      timeout_ms_(command_timeout_ms) {
  thread_ = std::thread([this] { Run(); });
}

// stop_ is set under the mutex so the thread cannot miss it between its check and its wait; join
// may still wait for a Connect that is already running.
RedisConnector::~RedisConnector() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Moving ready_ leaves it null, so each connection is handed out only once.
RedisContextPtr RedisConnector::Take(std::vector<std::string>* shas) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_ != nullptr)
    *shas = ready_shas_;
  return std::move(ready_);
}

void RedisConnector::Retry() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = true;
  }
  wake_.notify_all();
}

void RedisConnector::Run() {
  int pause_ms = kFirstPauseMs;
  bool reported = false; // the failure has been logged once
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!wanted_) {
      wake_.wait(lock, [this] { return stop_ || wanted_; });
      continue;
    }
    // The lock is released while connecting, so Take and Retry never wait on the network.
    lock.unlock();
    std::string error;
    std::vector<std::string> shas;
    RedisContextPtr context = Connect(&shas, &error);
    lock.lock();
    if (context != nullptr) {
      if (reported)
        LOG(LS_INFO) << "redis " << host_ << ":" << port_ << " reachable again";
      ready_ = std::move(context);
      ready_shas_ = std::move(shas);
      wanted_ = false;
      reported = false;
      pause_ms = kFirstPauseMs;
      continue;
    }
    if (!reported)
      LOG(LS_ERROR) << "redis " << host_ << ":" << port_ << ": " << error
                    << "; retrying in the background";
    reported = true;
    // Only stop_ cuts the pause short; the pause grows 50, 100, ..., 1600 ms and then stays at
    // 2000.
    wake_.wait_for(lock, std::chrono::milliseconds(pause_ms), [this] { return stop_; });
    pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
  }
}

RedisContextPtr RedisConnector::Connect(std::vector<std::string>* shas, std::string* error) {
  RedisContextPtr c(redisConnectWithTimeout(host_.c_str(), port_, Timeval(timeout_ms_)));
  if (c == nullptr || c->err != 0) {
    *error = c != nullptr ? c->errstr : "out of memory";
    return nullptr;
  }
  redisSetTimeout(c.get(), Timeval(timeout_ms_));
  auto ok = [&](redisReply* r, int type) {
    const bool good = r != nullptr && r->type == type;
    if (!good)
      *error = r != nullptr && r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len)
                                                            : std::string(c->errstr);
    if (r != nullptr)
      freeReplyObject(r);
    return good;
  };
  if (!ok(static_cast<redisReply*>(redisCommand(c.get(), "PING")), REDIS_REPLY_STATUS))
    return nullptr;
  for (const std::string& script : scripts_) {
    const char* argv[] = {"SCRIPT", "LOAD", script.data()};
    const size_t lens[] = {6, 4, script.size()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c.get(), 3, argv, lens));
    // The SHA1 is copied before ok frees the reply.
    if (r != nullptr && r->type == REDIS_REPLY_STRING)
      shas->emplace_back(r->str, r->len);
    if (!ok(r, REDIS_REPLY_STRING))
      return nullptr;
  }
  return c;
}

} // namespace vod::servers
