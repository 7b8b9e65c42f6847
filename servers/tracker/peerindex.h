// The tracker's index of peers and of the files they hold. Two back-ends: in
// memory (one process), and Redis (several stateless tracker processes
// sharing one index).
//
// Model: a peer record per identity (refreshed by every report; live while
// heard within the peer time-out), and per file the identities that reported
// it, each with the time of that report (kept for the file time-out; expiry
// drops the oldest first). A candidate is a live peer holding the file,
// most recently reported first. Times are milliseconds of the tracker's
// clock (wall clock, so that processes sharing Redis agree).
//
// One thread at a time (the tracker's loop).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "servers/tracker/peerrecord.h"

namespace vod::servers {

struct IndexTimeouts {
  int64_t peer_ms = 60000;  // a peer not heard for this long is gone
  int64_t file_ms = 900000; // a file report older than this is dropped
  // Table bounds of the in-memory index: a new identity past max_peers, or
  // a new (file, identity) entry past max_file_entries, is refused until
  // expiry makes room. (Redis is bounded by its own maxmemory setting.)
  size_t max_peers = 200000;
  size_t max_file_entries = 2000000;
};

// What a refresh found before it wrote.
struct TouchResult {
  bool was_live = false;  // a live record of this identity existed
  SocketAddress previous; // its observed address then
  bool refused = false;   // the table was full: nothing was written
};

class PeerIndex {
public:
  virtual ~PeerIndex() = default;

  // Writes `record` (last seen = now) and records it as holding `files`.
  virtual TouchResult Report(const PeerRecord& record, std::span<const FileId> files,
                             int64_t now_ms) = 0;
  // Writes `record` as Report does (no files), then fills *out with up to
  // `max` live peers holding `file`, other than the requester.
  virtual TouchResult Request(const PeerRecord& record, const FileId& file, size_t max,
                              int64_t now_ms, std::vector<PeerRecord>* out) = 0;
  // The live record of `id`, if any.
  virtual std::optional<PeerRecord> FindPeer(const PeerId& id, int64_t now_ms) = 0;
  // The identity of the live peer last seen at `address`, if any.
  virtual std::optional<PeerId> FindByAddress(const SocketAddress& address, int64_t now_ms) = 0;
  // `id` no longer holds `file`.
  virtual void RemoveFile(const PeerId& id, const FileId& file) = 0;
  // `id` left: its record goes (its file entries are skipped until they
  // expire).
  virtual void RemovePeer(const PeerId& id) = 0;
  // Drops what has expired by `now_ms`.
  virtual void Expire(int64_t now_ms) = 0;
  // False when the back-end cannot be reached (Redis down).
  virtual bool healthy() = 0;
};

} // namespace vod::servers
