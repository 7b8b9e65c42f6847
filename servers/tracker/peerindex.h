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
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "servers/tracker/peerrecord.h"

namespace vod::servers {

struct IndexTimeouts {
  int64_t peer_ms = 60000;  // a peer not heard for this long is gone
  int64_t file_ms = 900000; // a file report older than this is dropped
  // Table bounds: a new identity past max_peers, or a new (file, identity)
  // entry past max_file_entries, is refused until expiry makes room.
  size_t max_peers = 200000;
  size_t max_file_entries = 2000000;
};

// What a refresh found before it wrote.
struct TouchResult {
  bool was_live = false;        // a live record of this identity existed
  SocketAddress previous;       // its observed address then
  bool refused = false;         // the table was full: nothing (or not every file) was written
  bool bound_elsewhere = false; // the identity is live at another address: nothing written
  bool unavailable = false;     // the index cannot be reached: nothing known or written
};

// The operations take the tracker's checks with them (an identity belongs to
// the address that registered it; removals count only from that address),
// so that one operation is one step of the index (one script in Redis) and
// operations take effect in the order they are asked.
//
// Results come through `done`, in the order the operations were asked: the
// memory index calls it before returning; the Redis index once Flush has its
// answers, or at once while Redis is unreachable (with `unavailable`).
class PeerIndex {
public:
  using TouchDone = std::function<void(const TouchResult&)>;
  using RequestDone = std::function<void(const TouchResult&, std::vector<PeerRecord>)>;
  using CheckDone = std::function<void(bool)>;

  virtual ~PeerIndex() = default;

  // Unless `record.id` is live at another address: writes `record` (its
  // global address is the observed one; last seen = now) and records it as
  // holding `files`.
  virtual void Report(const PeerRecord& record, std::vector<FileId> files, int64_t now_ms,
                      TouchDone done) = 0;
  // When `record.id` is live at its address: refreshes it as Report does (no
  // files), then gives up to `max` live peers holding `file`, other than the
  // requester, most recent first. An unknown requester is not written (a
  // report registers a peer) and gets nobody (was_live false).
  virtual void Request(const PeerRecord& record, const FileId& file, size_t max, int64_t now_ms,
                       RequestDone done) = 0;
  // `named` (or, when none, the identity last seen at `from`) no longer
  // holds `file`, if that identity is live at `from`. True when removed.
  virtual void RemoveFile(std::optional<PeerId> named, const SocketAddress& from,
                          const FileId& file, int64_t now_ms, CheckDone done) = 0;
  // `id` left, if it is live at `from`: its record goes (its file entries
  // are skipped until they expire). True when removed.
  virtual void Leave(const PeerId& id, const SocketAddress& from, int64_t now_ms,
                     CheckDone done) = 0;
  // True when live peers were last seen at both `a` and `b`.
  virtual void BothLive(const SocketAddress& a, const SocketAddress& b, int64_t now_ms,
                        CheckDone done) = 0;
  // Drops what has expired by `now_ms`.
  virtual void Expire(int64_t now_ms) = 0;
  // Runs what has been queued and calls its `done`s (the tracker calls it
  // after each batch of datagrams).
  virtual void Flush() {}
  // Like Flush, but may leave the answers of the operations queued since
  // the last Pump to come later (at the next Pump or Flush), so that the
  // back-end works on one batch while the tracker reads the next. Call
  // Flush when no further batch follows at once.
  virtual void Pump() { Flush(); }
  // False while the back-end cannot be reached (Redis down). Never blocks.
  virtual bool healthy() = 0;
};

} // namespace vod::servers
