// The tracker's index in Redis, so that several stateless tracker processes
// can share it:
//   <prefix>p:<identity hex>  the peer record (binary, see peerrecord.h),
//                             kept with a time-out of the peer time-out
//   <prefix>a:<ip:port>       the identity last seen at that address, same
//                             time-out
//   <prefix>f:<file hex>      sorted set of identities scored by the time of
//                             their last report of the file; expiry is a
//                             range delete by score, and the whole set times
//                             out when nobody reports the file any more
// Commands of one operation go out pipelined (one round trip, two for a
// candidate list). A lost connection is retried at the next operation; while
// Redis is unreachable the operations return empty results.
//
// One thread at a time.
#pragma once

#include <memory>
#include <string>

#include "servers/tracker/peerindex.h"

struct redisContext;
struct redisReply;

namespace vod::servers {

class RedisPeerIndex : public PeerIndex {
public:
  // Connects to host:port (the error is logged and retried later).
  RedisPeerIndex(const std::string& host, uint16_t port, std::string prefix,
                 IndexTimeouts timeouts);
  ~RedisPeerIndex() override;

  TouchResult Report(const PeerRecord& record, std::span<const FileId> files,
                     int64_t now_ms) override;
  TouchResult Request(const PeerRecord& record, const FileId& file, size_t max, int64_t now_ms,
                      std::vector<PeerRecord>* out) override;
  std::optional<PeerRecord> FindPeer(const PeerId& id, int64_t now_ms) override;
  std::optional<PeerId> FindByAddress(const SocketAddress& address, int64_t now_ms) override;
  void RemoveFile(const PeerId& id, const FileId& file) override;
  void RemovePeer(const PeerId& id) override;
  // Files expire when asked for or reported (a range delete then) and by
  // their own time-out; nothing to sweep.
  void Expire(int64_t) override {}
  bool healthy() override;

private:
  struct ReplyDeleter {
    void operator()(redisReply* r) const;
  };
  using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

  bool Connected();
  // Appends one command (binary-safe arguments).
  void Append(std::initializer_list<std::string_view> args);
  // Reads the next reply of the pipeline; null on a connection error.
  ReplyPtr Next();
  // Appends the commands that write the peer record and its address key.
  void AppendTouch(const PeerRecord& record, int64_t now_ms);
  TouchResult ReadTouch(int64_t now_ms);

  std::string PeerKey(const PeerId& id) const;
  std::string AddressKeyText(const SocketAddress& a) const;
  std::string FileKey(const FileId& id) const;

  std::string host_;
  uint16_t port_;
  std::string prefix_;
  IndexTimeouts timeouts_;
  redisContext* context_ = nullptr; // owned
  bool broken_ = false;
};

} // namespace vod::servers
