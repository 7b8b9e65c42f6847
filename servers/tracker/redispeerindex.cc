#include "servers/tracker/redispeerindex.h"

#include <cstring>
#include <hiredis/hiredis.h>

#include "engine/base/logging.h"

namespace vod::servers {
namespace {

std::string Bytes(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// The 6 bytes of an address as a record stores it.
std::string AddressBytes(const SocketAddress& a) {
  PeerRecord r;
  r.info.global = a;
  const std::vector<uint8_t> encoded = EncodePeerRecord(r);
  return std::string(reinterpret_cast<const char*>(encoded.data()) + 30, 6);
}

std::optional<PeerRecord> RecordOf(const redisReply* e) {
  if (e == nullptr || e->type != REDIS_REPLY_STRING)
    return std::nullopt;
  return DecodePeerRecord({reinterpret_cast<const uint8_t*>(e->str), e->len});
}

} // namespace

RedisPeerIndex::RedisPeerIndex(const std::string& host, uint16_t port, std::string prefix,
                               IndexTimeouts timeouts)
    : prefix_(std::move(prefix)), timeouts_(timeouts),
      connector_(
          std::make_unique<RedisConnector>(host, port, RedisIndexScripts(), kCommandTimeoutMs)) {}

// What is still queued is dropped unanswered: its callbacks may point into
// an owner that is going away (the tracker flushes before it goes).
RedisPeerIndex::~RedisPeerIndex() = default;

bool RedisPeerIndex::healthy() {
  if (context_ == nullptr)
    context_ = connector_->Take(&shas_);
  return context_ != nullptr;
}

void RedisPeerIndex::Run(RedisScript script, int64_t now_ms, std::vector<std::string> args,
                         OnReply on_reply) {
  if (!healthy() || shas_.size() != kScriptCount) {
    on_reply(nullptr);
    return;
  }
  std::vector<std::string> head = {"EVALSHA",
                                   shas_[script],
                                   "0",
                                   prefix_,
                                   std::to_string(now_ms),
                                   std::to_string(timeouts_.peer_ms),
                                   std::to_string(timeouts_.file_ms),
                                   std::to_string(timeouts_.max_peers),
                                   std::to_string(timeouts_.max_file_entries)};
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto* list : {&head, &args})
    for (const std::string& a : *list) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(),
                             lens.data()) != REDIS_OK) {
    Fail("cannot queue a command");
    on_reply(nullptr);
    return;
  }
  queued_.push_back(std::move(on_reply));
  if (queued_.size() >= kMaxQueued)
    Flush();
}

void RedisPeerIndex::Flush() {
  while (!queued_.empty()) {
    void* raw = nullptr;
    if (context_ == nullptr || redisGetReply(context_.get(), &raw) != REDIS_OK || raw == nullptr) {
      Fail(context_ != nullptr ? context_->errstr : "no connection");
      return;
    }
    std::unique_ptr<redisReply, void (*)(redisReply*)> reply(
        static_cast<redisReply*>(raw), [](redisReply* r) { freeReplyObject(r); });
    OnReply on_reply = std::move(queued_.front());
    queued_.pop_front();
    if (reply->type == REDIS_REPLY_ERROR) {
      LOG(LS_ERROR) << "redis: " << std::string(reply->str, reply->len);
      on_reply(nullptr);
      // Scripts flushed by an operator: a new connection loads them again.
      if (std::strncmp(reply->str, "NOSCRIPT", 8) == 0)
        Fail("scripts missing");
      continue;
    }
    on_reply(reply.get());
  }
}

void RedisPeerIndex::Fail(const char* why) {
  if (context_ != nullptr) {
    LOG(LS_ERROR) << "redis: " << why << "; reconnecting in the background";
    context_.reset();
    connector_->Retry();
  }
  // What was queued is lost with the connection; answer it in order.
  std::deque<OnReply> lost;
  lost.swap(queued_);
  for (OnReply& on_reply : lost)
    on_reply(nullptr);
}

TouchResult RedisPeerIndex::ReadTouch(const redisReply* r, int64_t now_ms) const {
  TouchResult result;
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements < 2 ||
      r->element[0]->type != REDIS_REPLY_INTEGER) {
    result.unavailable = true;
    return result;
  }
  const long long status = r->element[0]->integer;
  result.bound_elsewhere = status == 1;
  result.refused = status == 2;
  if (auto old = RecordOf(r->element[1]); old && old->last_seen_ms > now_ms - timeouts_.peer_ms) {
    result.was_live = true;
    result.previous = old->info.global;
  }
  return result;
}

void RedisPeerIndex::Report(const PeerRecord& record, std::vector<FileId> files, int64_t now_ms,
                            TouchDone done) {
  PeerRecord stored = record;
  stored.last_seen_ms = now_ms;
  std::vector<std::string> args = {HexOf(record.id), Bytes(EncodePeerRecord(stored)),
                                   EndpointText(record.info.global)};
  for (const FileId& f : files)
    args.push_back(HexOf(f.bytes));
  Run(kScriptReport, now_ms, std::move(args),
      [this, now_ms, done = std::move(done)](const redisReply* r) {
        TouchResult result = ReadTouch(r, now_ms);
        done(result);
      });
}

void RedisPeerIndex::Request(const PeerRecord& record, const FileId& file, size_t max,
                             int64_t now_ms, RequestDone done) {
  PeerRecord stored = record;
  stored.last_seen_ms = now_ms;
  Run(kScriptRequest, now_ms,
      {HexOf(record.id), Bytes(EncodePeerRecord(stored)), EndpointText(record.info.global),
       HexOf(file.bytes), std::to_string(max)},
      [this, now_ms, max, done = std::move(done)](const redisReply* r) {
        const TouchResult result = ReadTouch(r, now_ms);
        std::vector<PeerRecord> out;
        for (size_t i = 2; !result.unavailable && i < r->elements && out.size() < max; ++i) {
          auto peer = RecordOf(r->element[i]);
          if (peer && peer->last_seen_ms > now_ms - timeouts_.peer_ms)
            out.push_back(*peer);
        }
        done(result, std::move(out));
      });
}

void RedisPeerIndex::RemoveFile(std::optional<PeerId> named, const SocketAddress& from,
                                const FileId& file, int64_t now_ms, CheckDone done) {
  Run(kScriptRemoveFile, now_ms,
      {HexOf(file.bytes), named ? HexOf(*named) : std::string(), EndpointText(from),
       AddressBytes(from)},
      [done = std::move(done)](const redisReply* r) {
        done(r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1);
      });
}

void RedisPeerIndex::Leave(const PeerId& id, const SocketAddress& from, int64_t now_ms,
                           CheckDone done) {
  Run(kScriptLeave, now_ms, {HexOf(id), AddressBytes(from)},
      [done = std::move(done)](const redisReply* r) {
        done(r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1);
      });
}

void RedisPeerIndex::BothLive(const SocketAddress& a, const SocketAddress& b, int64_t now_ms,
                              CheckDone done) {
  Run(kScriptBothLive, now_ms, {EndpointText(a), AddressBytes(a), EndpointText(b), AddressBytes(b)},
      [done = std::move(done)](const redisReply* r) {
        done(r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1);
      });
}

void RedisPeerIndex::Expire(int64_t now_ms) {
  Run(kScriptSweep, now_ms, {}, [](const redisReply*) {});
  Flush();
}

} // namespace vod::servers
