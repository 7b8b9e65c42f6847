// What the Redis index read last of each file's holders, kept for a short
// while so that most peer requests are answered without reading the holder
// list and some twenty records from Redis again.
//
// Staleness: a list is used only while younger than `max_age_ms` of the
// tracker's clock; what another tracker changed meanwhile shows here at most
// that much later. What this tracker itself writes (reports, removals,
// leaves, refreshed records) is applied at once, so one tracker alone sees
// the index exactly. Liveness and the file time-out are judged at the
// time of each answer, as Redis would.
//
// Size: at most `max_lists` lists and `max_records` records; a list that
// does not fit is not kept (its request is answered from what was read).
// Entries older than the age bound are dropped by Prune.
//
// Order: the index decides when it queues a request whether the request
// reads the holders, and answers it when Redis has answered everything
// queued before; so a list is never dropped between the two, only marked
// outdated, and own writes are applied when their answers arrive.
//
// One thread (the tracker's loop). Not copyable.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "servers/tracker/peerrecord.h"

namespace vod::servers {

// One holder of a file as read: its identity, when it last reported the
// file, and its record (none when it had gone).
struct HolderEntry {
  PeerId id{};
  int64_t reported_ms = 0;
  std::optional<PeerRecord> record;
};

class HolderCache {
public:
  HolderCache(int64_t max_age_ms, size_t max_lists, size_t max_records);
  HolderCache(const HolderCache&) = delete;
  HolderCache& operator=(const HolderCache&) = delete;

  // True when a list of `file` read at most max_age_ms before `now_ms`
  // holds at least the newest `depth` holders (or all of them).
  bool Fresh(const FileId& file, size_t depth, int64_t now_ms) const;
  // Keeps what was read at `now_ms`: the newest holders, newest first;
  // `complete` when they are all the file has. False when it did not fit.
  bool PutList(const FileId& file, std::vector<HolderEntry> newest, bool complete, size_t depth,
               int64_t now_ms);
  // Up to `max` live holders of `file` other than `requester`, most recent
  // report first, from a fresh list (empty when there is none).
  std::vector<PeerRecord> Candidates(const FileId& file, const PeerId& requester, size_t max,
                                     int64_t now_ms, int64_t peer_ms, int64_t file_ms) const;

  // This tracker's own writes, in the order Redis answered them. The record
  // of `record.id` is now `record` (kept only where a list names it).
  void Refreshed(const PeerRecord& record, int64_t now_ms);
  // `id` no longer holds `file`.
  void Removed(const FileId& file, const PeerId& id);
  // `id` left.
  void Left(const PeerId& id, int64_t now_ms);
  // A write whose effect on the holders of `file` is known only in Redis
  // has been queued: the list is read again for requests queued from now
  // on, and still answers those queued before.
  void Outdate(const FileId& file);
  // Drops everything.
  void Clear();
  // Drops what is older than the age bound at `now_ms`.
  void Prune(int64_t now_ms);

  int64_t max_age_ms() const { return max_age_ms_; }

private:
  struct List {
    int64_t read_ms = 0;
    size_t depth = 0;
    bool complete = false;
    bool outdated = false;
    std::vector<std::pair<PeerId, int64_t>> newest; // identity, report time; newest first
  };
  struct Record {
    int64_t read_ms = 0;
    std::optional<PeerRecord> record; // none: gone
  };
  bool Young(int64_t read_ms, int64_t now_ms) const {
    return now_ms >= read_ms && now_ms - read_ms < max_age_ms_;
  }
  const List* FreshList(const FileId& file, int64_t now_ms) const;

  const int64_t max_age_ms_;
  const size_t max_lists_;
  const size_t max_records_;
  std::unordered_map<FileId, List, FileIdHash> lists_;
  std::unordered_map<PeerId, Record, PeerIdHash> records_;
};

} // namespace vod::servers
