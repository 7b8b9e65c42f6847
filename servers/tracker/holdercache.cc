/*
 * Keeps per-file holder lists and per-peer records in two maps, so a peer named by several lists
 * is stored once. PutList installs a fresh read, Candidates answers from a list while it is young,
 * the own-write methods patch entries in place, and Prune drops entries by age, which PutList also
 * uses to make room.
 */
#include "servers/tracker/holdercache.h"

#include <algorithm>

namespace vod::servers {

HolderCache::HolderCache(int64_t max_age_ms, size_t max_lists, size_t max_records)
    : max_age_ms_(max_age_ms), max_lists_(max_lists), max_records_(max_records) {}

const HolderCache::List* HolderCache::FreshList(const FileId& file, int64_t now_ms) const {
  auto it = lists_.find(file);
  if (it == lists_.end() || !Young(it->second.read_ms, now_ms))
    return nullptr;
  return &it->second;
}

bool HolderCache::Fresh(const FileId& file, size_t depth, int64_t now_ms) const {
  const List* list = FreshList(file, now_ms);
  // A list read with depth 20 and not complete is fresh for depths up to 20 only; an outdated list
  // is never fresh, though Candidates still answers from it.
  return list != nullptr && !list->outdated && (list->complete || list->depth >= depth);
}

bool HolderCache::PutList(const FileId& file, std::vector<HolderEntry> newest, bool complete,
                          size_t depth, int64_t now_ms) {
  // What was read replaces what was kept, even when it does not fit.
  lists_.erase(file);
  // Counts only records not yet kept, and the old list of this file is already gone; with 3 of 5
  // holders new, added is 3.
  auto room = [&] {
    size_t added = 0;
    for (const HolderEntry& e : newest)
      added += records_.count(e.id) == 0 ? 1 : 0;
    return lists_.size() < max_lists_ && records_.size() + added <= max_records_;
  };
  if (!room()) {
    Prune(now_ms);
    if (!room())
      return false;
  }
  List list;
  list.read_ms = now_ms;
  list.depth = depth;
  list.complete = complete;
  for (HolderEntry& e : newest) {
    list.newest.emplace_back(e.id, e.reported_ms);
    // A record already kept is overwritten with this newer read and its time.
    records_[e.id] = Record{now_ms, std::move(e.record)};
  }
  lists_[file] = std::move(list);
  return true;
}

std::vector<PeerRecord> HolderCache::Candidates(const FileId& file, const PeerId& requester,
                                                size_t max, int64_t now_ms, int64_t peer_ms,
                                                int64_t file_ms) const {
  std::vector<PeerRecord> out;
  const List* list = FreshList(file, now_ms);
  if (list == nullptr)
    return out;
  for (const auto& [id, reported_ms] : list->newest) {
    if (out.size() >= max)
      break;
    // Skips the requester and holders whose last report is at least file_ms old.
    if (id == requester || reported_ms <= now_ms - file_ms)
      continue;
    auto it = records_.find(id);
    if (it == records_.end() || !it->second.record)
      continue;
    // A holder is live only when last seen less than peer_ms ago.
    if (it->second.record->last_seen_ms > now_ms - peer_ms)
      out.push_back(*it->second.record);
  }
  return out;
}

void HolderCache::Refreshed(const PeerRecord& record, int64_t now_ms) {
  auto it = records_.find(record.id);
  if (it == records_.end())
    return;
  it->second.record = record;
  // Only records already kept are updated; max keeps read_ms from moving backwards.
  it->second.read_ms = std::max(it->second.read_ms, now_ms);
}

void HolderCache::Removed(const FileId& file, const PeerId& id) {
  auto it = lists_.find(file);
  if (it != lists_.end())
    std::erase_if(it->second.newest, [&](const auto& e) { return e.first == id; });
}

void HolderCache::Left(const PeerId& id, int64_t now_ms) {
  auto it = records_.find(id);
  if (it == records_.end())
    return;
  // The entry stays as gone, so lists that still name the peer skip it.
  it->second.record.reset();
  it->second.read_ms = std::max(it->second.read_ms, now_ms);
}

void HolderCache::Outdate(const FileId& file) {
  auto it = lists_.find(file);
  if (it != lists_.end())
    it->second.outdated = true;
}

void HolderCache::Clear() {
  lists_.clear();
  records_.clear();
}

void HolderCache::Prune(int64_t now_ms) {
  // A list's records were read with it or later, so a list kept keeps its
  // records too.
  std::erase_if(lists_, [&](const auto& l) { return now_ms - l.second.read_ms >= max_age_ms_; });
  std::erase_if(records_, [&](const auto& r) { return now_ms - r.second.read_ms >= max_age_ms_; });
}

} // namespace vod::servers
