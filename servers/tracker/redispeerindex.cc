#include "servers/tracker/redispeerindex.h"

#include <hiredis/hiredis.h>
#include <vector>

#include "engine/base/logging.h"

namespace vod::servers {
namespace {

constexpr int kTimeoutMs = 1000;

timeval Timeout() {
  return {kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
}

std::string_view Bytes(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

} // namespace

void RedisPeerIndex::ReplyDeleter::operator()(redisReply* r) const {
  freeReplyObject(r);
}

RedisPeerIndex::RedisPeerIndex(const std::string& host, uint16_t port, std::string prefix,
                               IndexTimeouts timeouts)
    : host_(host), port_(port), prefix_(std::move(prefix)), timeouts_(timeouts) {
  Connected();
}

RedisPeerIndex::~RedisPeerIndex() {
  if (context_ != nullptr)
    redisFree(context_);
}

bool RedisPeerIndex::Connected() {
  if (context_ != nullptr && context_->err == 0 && !broken_)
    return true;
  if (context_ != nullptr) {
    redisFree(context_);
    context_ = nullptr;
  }
  broken_ = false;
  context_ = redisConnectWithTimeout(host_.c_str(), port_, Timeout());
  if (context_ == nullptr || context_->err != 0) {
    LOG(LS_ERROR) << "redis " << host_ << ":" << port_ << ": "
                  << (context_ != nullptr ? context_->errstr : "out of memory");
    if (context_ != nullptr)
      redisFree(context_);
    context_ = nullptr;
    return false;
  }
  redisSetTimeout(context_, Timeout());
  return true;
}

bool RedisPeerIndex::healthy() {
  if (!Connected())
    return false;
  Append({"PING"});
  ReplyPtr r = Next();
  return r != nullptr && r->type == REDIS_REPLY_STATUS;
}

void RedisPeerIndex::Append(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK)
    broken_ = true;
}

RedisPeerIndex::ReplyPtr RedisPeerIndex::Next() {
  if (broken_)
    return nullptr;
  void* reply = nullptr;
  if (redisGetReply(context_, &reply) != REDIS_OK || reply == nullptr) {
    LOG(LS_ERROR) << "redis: " << context_->errstr;
    broken_ = true; // the rest of the pipeline is lost with the connection
    return nullptr;
  }
  ReplyPtr r(static_cast<redisReply*>(reply));
  if (r->type == REDIS_REPLY_ERROR)
    LOG(LS_ERROR) << "redis: " << std::string(r->str, r->len);
  return r;
}

std::string RedisPeerIndex::PeerKey(const PeerId& id) const {
  return prefix_ + "p:" + HexOf(id);
}
std::string RedisPeerIndex::AddressKeyText(const SocketAddress& a) const {
  return prefix_ + "a:" + EndpointText(a);
}
std::string RedisPeerIndex::FileKey(const FileId& id) const {
  return prefix_ + "f:" + HexOf(id.bytes);
}

void RedisPeerIndex::AppendTouch(const PeerRecord& record, int64_t now_ms) {
  PeerRecord stored = record;
  stored.last_seen_ms = now_ms;
  const std::vector<uint8_t> value = EncodePeerRecord(stored);
  const std::string ttl = std::to_string(timeouts_.peer_ms);
  Append({"SET", PeerKey(record.id), Bytes(value.data(), value.size()), "PX", ttl, "GET"});
  Append({"SET", AddressKeyText(record.info.global), Bytes(record.id.data(), record.id.size()),
          "PX", ttl});
}

TouchResult RedisPeerIndex::ReadTouch(int64_t now_ms) {
  TouchResult result;
  ReplyPtr old = Next();
  if (old != nullptr && old->type == REDIS_REPLY_STRING) {
    auto previous = DecodePeerRecord({reinterpret_cast<const uint8_t*>(old->str), old->len});
    if (previous && previous->last_seen_ms > now_ms - timeouts_.peer_ms) {
      result.was_live = true;
      result.previous = previous->info.global;
    }
  }
  Next(); // the address key
  return result;
}

TouchResult RedisPeerIndex::Report(const PeerRecord& record, std::span<const FileId> files,
                                   int64_t now_ms) {
  if (!Connected())
    return {};
  AppendTouch(record, now_ms);
  const std::string score = std::to_string(now_ms);
  const std::string ttl = std::to_string(timeouts_.file_ms);
  const std::string_view member = Bytes(record.id.data(), record.id.size());
  for (const FileId& file : files) {
    const std::string key = FileKey(file);
    Append({"ZADD", key, score, member});
    Append({"PEXPIRE", key, ttl});
  }
  TouchResult result = ReadTouch(now_ms);
  for (size_t i = 0; i < files.size() * 2; ++i)
    Next();
  return result;
}

TouchResult RedisPeerIndex::Request(const PeerRecord& record, const FileId& file, size_t max,
                                    int64_t now_ms, std::vector<PeerRecord>* out) {
  if (!Connected())
    return {};
  const std::string key = FileKey(file);
  const std::string cutoff = std::to_string(now_ms - timeouts_.file_ms);
  // Room for the requester and for some peers that have gone meanwhile.
  const std::string want = std::to_string(max * 2 + 1);
  AppendTouch(record, now_ms);
  Append({"ZREMRANGEBYSCORE", key, "-inf", cutoff});
  Append({"ZREVRANGEBYSCORE", key, "+inf", "(" + cutoff, "LIMIT", "0", want});
  TouchResult result = ReadTouch(now_ms);
  Next();
  ReplyPtr ids = Next();
  if (ids == nullptr || ids->type != REDIS_REPLY_ARRAY || ids->elements == 0 || max == 0)
    return result;
  std::vector<std::string> keys;
  for (size_t i = 0; i < ids->elements; ++i) {
    const redisReply* e = ids->element[i];
    if (e->type != REDIS_REPLY_STRING || e->len != 16 ||
        std::equal(record.id.begin(), record.id.end(), reinterpret_cast<const uint8_t*>(e->str)))
      continue;
    PeerId id;
    std::copy(e->str, e->str + 16, id.begin());
    keys.push_back(PeerKey(id));
  }
  if (keys.empty())
    return result;
  std::vector<const char*> argv{"MGET"};
  std::vector<size_t> lens{4};
  for (const std::string& k : keys) {
    argv.push_back(k.data());
    lens.push_back(k.size());
  }
  void* reply = redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (reply == nullptr) {
    broken_ = true;
    return result;
  }
  ReplyPtr records(static_cast<redisReply*>(reply));
  if (records->type != REDIS_REPLY_ARRAY)
    return result;
  for (size_t i = 0; i < records->elements && out->size() < max; ++i) {
    const redisReply* e = records->element[i];
    if (e->type != REDIS_REPLY_STRING)
      continue; // gone since it reported the file
    auto peer = DecodePeerRecord({reinterpret_cast<const uint8_t*>(e->str), e->len});
    if (peer && peer->last_seen_ms > now_ms - timeouts_.peer_ms)
      out->push_back(*peer);
  }
  return result;
}

std::optional<PeerRecord> RedisPeerIndex::FindPeer(const PeerId& id, int64_t now_ms) {
  if (!Connected())
    return std::nullopt;
  Append({"GET", PeerKey(id)});
  ReplyPtr r = Next();
  if (r == nullptr || r->type != REDIS_REPLY_STRING)
    return std::nullopt;
  auto record = DecodePeerRecord({reinterpret_cast<const uint8_t*>(r->str), r->len});
  if (!record || record->last_seen_ms <= now_ms - timeouts_.peer_ms)
    return std::nullopt;
  return record;
}

std::optional<PeerId> RedisPeerIndex::FindByAddress(const SocketAddress& address, int64_t now_ms) {
  if (!Connected())
    return std::nullopt;
  Append({"GET", AddressKeyText(address)});
  ReplyPtr r = Next();
  if (r == nullptr || r->type != REDIS_REPLY_STRING || r->len != 16)
    return std::nullopt;
  PeerId id;
  std::copy(r->str, r->str + 16, id.begin());
  auto record = FindPeer(id, now_ms);
  if (!record || record->info.global.ip() != address.ip() ||
      record->info.global.port() != address.port())
    return std::nullopt;
  return id;
}

void RedisPeerIndex::RemoveFile(const PeerId& id, const FileId& file) {
  if (!Connected())
    return;
  Append({"ZREM", FileKey(file), Bytes(id.data(), id.size())});
  Next();
}

void RedisPeerIndex::RemovePeer(const PeerId& id) {
  if (!Connected())
    return;
  Append({"DEL", PeerKey(id)});
  Next();
}

} // namespace vod::servers
