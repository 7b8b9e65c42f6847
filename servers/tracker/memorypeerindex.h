// The tracker's index in this process's memory.
//
// Invariants: every file entry's `order` holds exactly the (time, identity)
// pairs of its `last` map; an empty file entry is removed; `by_address`
// maps an observed address to the identity whose record was last written
// from it (checked against that record on use).
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "servers/tracker/peerindex.h"

namespace vod::servers {

class MemoryPeerIndex : public PeerIndex {
public:
  explicit MemoryPeerIndex(IndexTimeouts timeouts) : timeouts_(timeouts) {}

  void Report(const PeerRecord& record, std::vector<FileId> files, int64_t now_ms,
              TouchDone done) override;
  void Request(const PeerRecord& record, const FileId& file, size_t max, int64_t now_ms,
               RequestDone done) override;
  void RemoveFile(std::optional<PeerId> named, const SocketAddress& from, const FileId& file,
                  int64_t now_ms, CheckDone done) override;
  void Leave(const PeerId& id, const SocketAddress& from, int64_t now_ms, CheckDone done) override;
  void BothLive(const SocketAddress& a, const SocketAddress& b, int64_t now_ms,
                CheckDone done) override;
  void Expire(int64_t now_ms) override;
  bool healthy() override { return true; }

  // The same steps, answered directly (no identity check).
  TouchResult ReportNow(const PeerRecord& record, std::span<const FileId> files, int64_t now_ms);
  // The live record of `id`, if any.
  std::optional<PeerRecord> FindPeer(const PeerId& id, int64_t now_ms) const;
  // The identity of the live peer last seen at `address`, if any.
  std::optional<PeerId> FindByAddress(const SocketAddress& address, int64_t now_ms) const;

  size_t peer_count() const { return peers_.size(); }
  size_t file_count() const { return files_.size(); }

private:
  struct FileEntry {
    std::unordered_map<PeerId, int64_t, PeerIdHash> last;
    std::set<std::pair<int64_t, PeerId>> order; // oldest first
  };

  TouchResult Touch(const PeerRecord& record, int64_t now_ms);
  // True when `id` is live at another address than `from`.
  bool BoundElsewhere(const PeerId& id, const SocketAddress& from, int64_t now_ms) const;
  void RemoveFileOf(const PeerId& id, const FileId& file);
  bool IsLive(const PeerRecord& record, int64_t now_ms) const {
    return record.last_seen_ms > now_ms - timeouts_.peer_ms;
  }

  IndexTimeouts timeouts_;
  std::unordered_map<PeerId, PeerRecord, PeerIdHash> peers_;
  std::unordered_map<uint64_t, PeerId> by_address_;
  std::unordered_map<FileId, FileEntry, FileIdHash> files_;
  size_t file_entries_ = 0; // the sum of every file entry's `last` size
};

} // namespace vod::servers
