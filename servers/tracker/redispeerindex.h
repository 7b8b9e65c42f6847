// The tracker's index in Redis, so that several stateless tracker processes
// can share it (keys and scripts: redisscripts.h).
//
// Each operation is one script run, except that consecutive peer requests
// share one. Operations queue until Flush, which sends them pipelined and
// reads the answers in order (one round trip per batch of datagrams). Connections are made on a
// thread of their own (RedisConnector); while there is none, or once one fails (an error, or no
// answer within the command time-out), operations answer `unavailable` at
// once and a new connection is made in the background. So the tracker's
// loop waits for Redis at most one command time-out per failure.
//
// Reads are cut by a HolderCache: a request still runs its script (the
// requester's identity check and refresh read Redis every time) but asks
// for the file's holders only when the list kept here is older than the
// cache age, by default a twentieth of the peer time-out and at most 1 s.
// So what another tracker changes shows here at most that much later.
//
// One thread at a time (the tracker's loop).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers/tracker/holdercache.h"
#include "servers/tracker/peerindex.h"
#include "servers/tracker/redisconnector.h"
#include "servers/tracker/redisscripts.h"

struct redisReply;

namespace vod::servers {

class RedisPeerIndex : public PeerIndex {
public:
  // How long one flush waits for Redis before it counts it as failed.
  static constexpr int kCommandTimeoutMs = 500;
  // Operations queued before a flush is forced.
  static constexpr size_t kMaxQueued = 512;
  // Consecutive peer requests run as one script, at most (each script run
  // holds Redis up for everyone).
  static constexpr size_t kMaxGroup = 64;

  // The most a holder list read from Redis is used.
  static constexpr int64_t kMaxCacheMs = 1000;
  // The cache age for `timeouts` (a twentieth of the peer time-out, at most
  // kMaxCacheMs).
  static int64_t DefaultCacheMs(const IndexTimeouts& timeouts);

  // Starts connecting to host:port in the background. `cache_ms` below 0
  // takes DefaultCacheMs; 0 reads the holders from Redis on every request.
  RedisPeerIndex(const std::string& host, uint16_t port, std::string prefix, IndexTimeouts timeouts,
                 int64_t cache_ms = -1);
  ~RedisPeerIndex() override;

  void Report(const PeerRecord& record, std::vector<FileId> files, int64_t now_ms,
              TouchDone done) override;
  void Request(const PeerRecord& record, const FileId& file, size_t max, int64_t now_ms,
               RequestDone done) override;
  void RemoveFile(std::optional<PeerId> named, const SocketAddress& from, const FileId& file,
                  int64_t now_ms, CheckDone done) override;
  void Leave(const PeerId& id, const SocketAddress& from, int64_t now_ms, CheckDone done) override;
  void BothLive(const SocketAddress& a, const SocketAddress& b, int64_t now_ms,
                CheckDone done) override;
  // Runs the sweep script (expired peers leave the count, stale files go,
  // a slice of the entry counts is repaired) and prunes the cache.
  void Expire(int64_t now_ms) override;
  void Flush() override;
  // Sends what is queued and completes what was sent by the Pump before:
  // two batches in flight at most.
  void Pump() override;
  // True while a connection is up (taking a ready one); never blocks.
  bool healthy() override;

private:
  // Called with the answer, or null when Redis could not give one.
  using OnReply = std::function<void(const redisReply*)>;

  // Queues one script run: the common arguments, then `args`.
  void Run(RedisScript script, int64_t now_ms, std::vector<std::string> args, OnReply on_reply);
  // Adds a peer request (its script arguments after its time) to the group
  // of consecutive requests that goes to Redis as one script run.
  void RunRequest(int64_t now_ms, std::vector<std::string> args, OnReply on_reply);
  // Queues the group of requests, if any (before anything else is queued).
  void CloseGroup();
  // Run without closing the group first.
  void Append(RedisScript script, int64_t now_ms, std::vector<std::string> args, OnReply on_reply);
  // Drops the connection: every queued operation answers `unavailable`.
  void Fail(const char* why);
  // Reads the answers of the `n` oldest queued operations, in order.
  void Complete(size_t n);
  TouchResult ReadTouch(const redisReply* r, int64_t now_ms) const;
  // Keeps the holders a request read (elements 3...) and picks candidates.
  std::vector<PeerRecord> TakeHolders(const redisReply* r, const PeerRecord& requester,
                                      const FileId& file, size_t max, int64_t now_ms);

  std::string prefix_;
  IndexTimeouts timeouts_;
  std::unique_ptr<RedisConnector> connector_;
  RedisContextPtr context_;
  std::vector<std::string> shas_;
  std::deque<OnReply> queued_;
  size_t in_flight_ = 0; // the oldest of queued_, sent by an earlier Pump
  struct RequestGroup {
    int64_t now_ms = 0;
    std::vector<std::string> args;
    std::vector<OnReply> replies;
  };
  RequestGroup group_; // requests not yet queued, newer than everything queued
  HolderCache cache_;
};

} // namespace vod::servers
