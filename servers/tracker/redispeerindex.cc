/*
 * Keeps the peer index in Redis: each operation becomes an EVALSHA of one loaded script, appended
 * to the hiredis output buffer, with its callback pushed on queued_. Replies return in command
 * order, so they meet their callbacks first in, first out. Consecutive Requests share one
 * kScriptRequests call, and any other operation closes that group first so effects keep the order
 * they were asked in. Pump sends the buffer and reads the previous batch's replies, while Flush
 * reads all of them. On failure the connection is dropped, the connector is asked for another, the
 * cache is cleared, and every pending callback is answered with null.
 */
#include "servers/tracker/redispeerindex.h"

#include <algorithm>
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
  // The global address sits at offset 30, after the 16-byte identity, the 8-byte time and the
  // 6-byte local address.
  PeerRecord r;
  r.info.global = a;
  const std::vector<uint8_t> encoded = EncodePeerRecord(r);
  return std::string(reinterpret_cast<const char*>(encoded.data()) + 30, 6);
}

// A nil or non-string element, or bytes of the wrong length, give no record.
std::optional<PeerRecord> RecordOf(const redisReply* e) {
  if (e == nullptr || e->type != REDIS_REPLY_STRING)
    return std::nullopt;
  return DecodePeerRecord({reinterpret_cast<const uint8_t*>(e->str), e->len});
}

// The identity named in lower-case hex, if it is one.
std::optional<PeerId> IdOf(const redisReply* e) {
  // Upper-case digits or any other character reject the whole identity; "0a" at the start gives a
  // first byte of 10.
  if (e == nullptr || e->type != REDIS_REPLY_STRING || e->len != 32)
    return std::nullopt;
  PeerId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    int value = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = e->str[2 * i + k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0)
        return std::nullopt;
      value = value * 16 + digit;
    }
    id[i] = static_cast<uint8_t>(value);
  }
  return id;
}

// Holder lists kept: enough for the files asked about within a second on a
// busy tracker, small enough (some 20 MB at most) to stay out of the way.
constexpr size_t kCachedLists = 4096;
constexpr size_t kCachedRecords = size_t{1} << 17;

} // namespace

// Takes peer_ms / 20, capped at kMaxCacheMs: the default 60000 gives 3000 unless the cap is lower.
int64_t RedisPeerIndex::DefaultCacheMs(const IndexTimeouts& timeouts) {
  return std::min(kMaxCacheMs, timeouts.peer_ms / 20);
}

// A negative cache_ms selects DefaultCacheMs. The connector starts connecting at once, and
// operations asked before it succeeds are answered with null.
RedisPeerIndex::RedisPeerIndex(const std::string& host, uint16_t port, std::string prefix,
                               IndexTimeouts timeouts, int64_t cache_ms)
    : prefix_(std::move(prefix)), timeouts_(timeouts),
      connector_(
          std::make_unique<RedisConnector>(host, port, RedisIndexScripts(), kCommandTimeoutMs)),
      cache_(cache_ms < 0 ? DefaultCacheMs(timeouts) : cache_ms, kCachedLists, kCachedRecords) {}

// What is still queued is dropped unanswered: its callbacks may point into
// an owner that is going away (the tracker flushes before it goes).
RedisPeerIndex::~RedisPeerIndex() = default;

// Picks up a connection from the connector the first time one is ready, and never blocks.
bool RedisPeerIndex::healthy() {
  if (context_ == nullptr)
    context_ = connector_->Take(&shas_);
  return context_ != nullptr;
}

// Closing the open group first keeps every earlier Request ahead of this operation on the wire.
void RedisPeerIndex::Run(RedisScript script, int64_t now_ms, std::vector<std::string> args,
                         OnReply on_reply) {
  CloseGroup();
  Append(script, now_ms, std::move(args), std::move(on_reply));
}

// Without a connection and every script loaded, the request is answered with null at once. Each
// request adds its own time followed by its six arguments, and the group's now_ms is that of its
// first request.
void RedisPeerIndex::RunRequest(int64_t now_ms, std::vector<std::string> args, OnReply on_reply) {
  if (!healthy() || shas_.size() != kScriptCount) {
    on_reply(nullptr);
    return;
  }
  if (group_.replies.empty())
    group_.now_ms = now_ms;
  group_.args.push_back(std::to_string(now_ms));
  for (std::string& a : args)
    group_.args.push_back(std::move(a));
  group_.replies.push_back(std::move(on_reply));
  // A full group is sent at once, so no single call holds more than kMaxGroup requests.
  if (group_.replies.size() >= kMaxGroup)
    CloseGroup();
}

// The group is taken out of group_ before Append, because Append may call Fail, which answers
// whatever group_ still holds; this way no callback is answered twice. The reply array, with one
// element per request, is split back over the callbacks, and a missing or short array gives every
// request null.
void RedisPeerIndex::CloseGroup() {
  if (group_.replies.empty())
    return;
  RequestGroup group = std::move(group_);
  group_ = {};
  Append(kScriptRequests, group.now_ms, std::move(group.args),
         [replies = std::move(group.replies)](const redisReply* r) {
           const bool whole =
               r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == replies.size();
           for (size_t i = 0; i < replies.size(); ++i)
             replies[i](whole ? r->element[i] : nullptr);
         });
}

void RedisPeerIndex::Append(RedisScript script, int64_t now_ms, std::vector<std::string> args,
                            OnReply on_reply) {
  if (!healthy() || shas_.size() != kScriptCount) {
    on_reply(nullptr);
    return;
  }
  // No keys are passed (the "0"); the prefix, the time, both time-outs and both bounds lead every
  // script's arguments.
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
  // argv points into head and args, which stay alive until redisAppendCommandArgv has formatted
  // the command into the context's buffer.
  for (const auto* list : {&head, &args})
    for (const std::string& a : *list) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  // Fail answers everything queued before this operation, and then this callback gets null, so
  // answers keep their order.
  if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(),
                             lens.data()) != REDIS_OK) {
    Fail("cannot queue a command");
    on_reply(nullptr);
    return;
  }
  queued_.push_back(std::move(on_reply));
  // Bounds what waits in the buffer: once kMaxQueued callbacks are queued, every reply is read at
  // once.
  if (queued_.size() >= kMaxQueued)
    Flush();
}

// redisGetReply on a blocking context sends the buffer before it waits, so Flush both sends and
// reads everything queued.
void RedisPeerIndex::Flush() {
  CloseGroup();
  Complete(queued_.size());
}

// Sends the whole buffer (the loop runs until redisBufferWrite reports it done), then reads only
// the replies of the batch sent at the previous Pump. Example: a first Pump with 3 queued reads
// none and leaves in_flight_ at 3; a second Pump with 2 more reads those 3 and leaves 2 for the
// next Pump or Flush.
void RedisPeerIndex::Pump() {
  CloseGroup();
  if (context_ == nullptr)
    return; // nothing is queued without a connection
  int written = 0;
  while (written == 0) {
    if (redisBufferWrite(context_.get(), &written) != REDIS_OK) {
      Fail(context_->errstr);
      return;
    }
  }
  Complete(in_flight_);
  in_flight_ = queued_.size();
}

void RedisPeerIndex::Complete(size_t n) {
  // Stops at the first read failure, and Fail then answers the rest with null.
  for (; n > 0 && !queued_.empty(); --n) {
    void* raw = nullptr;
    if (context_ == nullptr || redisGetReply(context_.get(), &raw) != REDIS_OK || raw == nullptr) {
      Fail(context_ != nullptr ? context_->errstr : "no connection");
      return;
    }
    std::unique_ptr<redisReply, void (*)(redisReply*)> reply(
        static_cast<redisReply*>(raw), [](redisReply* r) { freeReplyObject(r); });
    OnReply on_reply = std::move(queued_.front());
    queued_.pop_front();
    // in_flight_ never drops below zero, because Flush also reads replies that Pump has not
    // counted.
    in_flight_ -= in_flight_ > 0 ? 1 : 0;
    // An error reply answers only its own operation with null; the connection is kept unless the
    // scripts are gone.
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

// Logging and the retry happen only when a connection was held, but the cache is cleared and null
// answers are given on every call. Queued callbacks are answered before those of the open group,
// whose requests were asked later.
void RedisPeerIndex::Fail(const char* why) {
  if (context_ != nullptr) {
    LOG(LS_ERROR) << "redis: " << why << "; reconnecting in the background";
    context_.reset();
    connector_->Retry();
  }
  // Whatever changed while Redis was away is read again.
  cache_.Clear();
  // What was queued is lost with the connection; answer it in order.
  std::deque<OnReply> lost;
  lost.swap(queued_);
  in_flight_ = 0;
  for (OnReply& on_reply : lost)
    on_reply(nullptr);
  RequestGroup group = std::move(group_);
  group_ = {};
  for (OnReply& on_reply : group.replies)
    on_reply(nullptr);
}

// Replies start with a status (1 means bound elsewhere, 2 means refused) and the identity's old
// record. was_live uses the same strict rule as the memory index: last seen after now - peer_ms.
// Any other shape, including null, means unavailable.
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
  // last_seen is set here, so Redis stores the tracker's time of this report.
  PeerRecord stored = record;
  stored.last_seen_ms = now_ms;
  std::vector<std::string> args = {HexOf(record.id), Bytes(EncodePeerRecord(stored)),
                                   EndpointText(record.info.global)};
  for (const FileId& f : files) {
    args.push_back(HexOf(f.bytes));
    // Cached holder lists of these files are outdated as soon as the report is queued, so a
    // Request asked later in the same batch reads the holders from Redis instead of the cache.
    cache_.Outdate(f);
  }
  Run(kScriptReport, now_ms, std::move(args),
      [this, now_ms, stored, done = std::move(done)](const redisReply* r) {
        const TouchResult result = ReadTouch(r, now_ms);
        // A third element of 1 puts the stored record into the cache as refreshed.
        if (!result.unavailable && r->elements >= 3 && r->element[2]->type == REDIS_REPLY_INTEGER &&
            r->element[2]->integer == 1)
          cache_.Refreshed(stored, now_ms);
        done(result);
      });
}

void RedisPeerIndex::Request(const PeerRecord& record, const FileId& file, size_t max,
                             int64_t now_ms, RequestDone done) {
  PeerRecord stored = record;
  stored.last_seen_ms = now_ms;
  // Twice what is asked and one, as the requester and gone peers are skipped.
  const size_t depth = 2 * max + 1;
  // "0" lets the script skip reading holders while the cache has a fresh enough list for this
  // depth.
  const bool read_holders = !cache_.Fresh(file, depth, now_ms);
  RunRequest(now_ms,
             {HexOf(record.id), Bytes(EncodePeerRecord(stored)), EndpointText(record.info.global),
              HexOf(file.bytes), std::to_string(depth), read_holders ? "1" : "0"},
             [this, now_ms, max, file, stored, done = std::move(done)](const redisReply* r) {
               const TouchResult result = ReadTouch(r, now_ms);
               std::vector<PeerRecord> out;
               // Holders go only to a live requester that is neither bound elsewhere nor refused,
               // as in the memory index.
               if (!result.unavailable && result.was_live && !result.bound_elsewhere &&
                   !result.refused)
                 out = TakeHolders(r, stored, file, max, now_ms);
               done(result, std::move(out));
             });
}

// Holders follow in triples from element 4: identity in hex, report time, stored record. A
// negative count at element 3 means none were read, and the cached list answers. A triple with a
// malformed identity or a non-integer time is skipped; a record naming another identity is
// dropped, but its entry is kept.
std::vector<PeerRecord> RedisPeerIndex::TakeHolders(const redisReply* r,
                                                    const PeerRecord& requester, const FileId& file,
                                                    size_t max, int64_t now_ms) {
  if (r->elements < 4 || r->element[3]->type != REDIS_REPLY_INTEGER)
    return {};
  if (r->element[2]->type == REDIS_REPLY_STRING)
    cache_.Refreshed(requester, now_ms);
  const long long n = r->element[3]->integer;
  if (n >= 0) {
    const size_t depth = 2 * max + 1;
    std::vector<HolderEntry> newest;
    for (size_t i = 4; i + 2 < r->elements; i += 3) {
      auto id = IdOf(r->element[i]);
      if (!id || r->element[i + 1]->type != REDIS_REPLY_INTEGER)
        continue;
      auto holder = RecordOf(r->element[i + 2]);
      if (holder && holder->id != *id)
        holder.reset();
      newest.push_back({*id, r->element[i + 1]->integer, holder});
    }
    // Fewer holders than the depth means the list is whole: with depth 41, a count of 12 is
    // complete, while a count of 41 may not be.
    const bool complete = static_cast<size_t>(n) < depth;
    if (cache_.max_age_ms() <= 0 || !cache_.PutList(file, newest, complete, depth, now_ms)) {
      // Not kept (no cache, or no room): answered from what was read.
      HolderCache once(1, 1, newest.size());
      once.PutList(file, std::move(newest), complete, depth, now_ms);
      return once.Candidates(file, requester.id, max, now_ms, timeouts_.peer_ms, timeouts_.file_ms);
    }
  }
  return cache_.Candidates(file, requester.id, max, now_ms, timeouts_.peer_ms, timeouts_.file_ms);
}

void RedisPeerIndex::RemoveFile(std::optional<PeerId> named, const SocketAddress& from,
                                const FileId& file, int64_t now_ms, CheckDone done) {
  // Without a name, the removed identity is known only inside Redis, so the file's cached list is
  // outdated up front; with a name, only that entry leaves the cache on success. No name is sent
  // as an empty string.
  if (!named)
    cache_.Outdate(file); // whose entry goes is decided in Redis
  Run(kScriptRemoveFile, now_ms,
      {HexOf(file.bytes), named ? HexOf(*named) : std::string(), EndpointText(from),
       AddressBytes(from)},
      [this, named, file, done = std::move(done)](const redisReply* r) {
        const bool removed = r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
        if (removed && named)
          cache_.Removed(file, *named);
        done(removed);
      });
}

void RedisPeerIndex::Leave(const PeerId& id, const SocketAddress& from, int64_t now_ms,
                           CheckDone done) {
  Run(kScriptLeave, now_ms, {HexOf(id), AddressBytes(from)},
      [this, id, now_ms, done = std::move(done)](const redisReply* r) {
        const bool removed = r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
        // A successful leave is mirrored in the cache.
        if (removed)
          cache_.Left(id, now_ms);
        done(removed);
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
  // The sweep's reply is ignored; Flush then waits for it and for every earlier reply before the
  // cache is pruned.
  Run(kScriptSweep, now_ms, {}, [](const redisReply*) {});
  Flush();
  cache_.Prune(now_ms);
}

} // namespace vod::servers
