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

  TouchResult Report(const PeerRecord& record, std::span<const FileId> files,
                     int64_t now_ms) override;
  TouchResult Request(const PeerRecord& record, const FileId& file, size_t max, int64_t now_ms,
                      std::vector<PeerRecord>* out) override;
  std::optional<PeerRecord> FindPeer(const PeerId& id, int64_t now_ms) override;
  std::optional<PeerId> FindByAddress(const SocketAddress& address, int64_t now_ms) override;
  void RemoveFile(const PeerId& id, const FileId& file) override;
  void RemovePeer(const PeerId& id) override;
  void Expire(int64_t now_ms) override;
  bool healthy() override { return true; }

  size_t peer_count() const { return peers_.size(); }
  size_t file_count() const { return files_.size(); }

private:
  struct FileEntry {
    std::unordered_map<PeerId, int64_t, PeerIdHash> last;
    std::set<std::pair<int64_t, PeerId>> order; // oldest first
  };

  TouchResult Touch(const PeerRecord& record, int64_t now_ms);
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
