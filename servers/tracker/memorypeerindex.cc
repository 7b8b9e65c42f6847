/*
 * Keeps the tracker's peer and file index in plain hash maps: peers_ holds one record per
 * identity, by_address_ maps an observed address to an identity, and each files_ entry pairs a
 * last-report map with a time-ordered set. Report and Request first refuse an identity that is
 * live at another address; then Touch rewrites the record, Report adds file entries, and Request
 * walks the newest entries of one file. Every operation calls its done before returning. Expire
 * removes peers past the peer time-out and file entries past the file time-out, and file_entries_
 * lets the entry cap be checked without a scan.
 */
#include "servers/tracker/memorypeerindex.h"

namespace vod::servers {

// A new identity is refused once peers_ holds max_peers records, and expired records still count
// until Expire erases them. A known identity is always rewritten; was_live and previous are read
// from its old record before the overwrite.
TouchResult MemoryPeerIndex::Touch(const PeerRecord& record, int64_t now_ms) {
  TouchResult result;
  auto it = peers_.find(record.id);
  if (it == peers_.end() && peers_.size() >= timeouts_.max_peers) {
    result.refused = true;
    return result;
  }
  if (it != peers_.end() && IsLive(it->second, now_ms)) {
    result.was_live = true;
    result.previous = it->second.info.global;
  }
  PeerRecord stored = record;
  stored.last_seen_ms = now_ms;
  peers_[record.id] = stored;
  // The last writer of an address wins. An older identity's entry, or one this identity left at a
  // former address, is not cleared here; FindByAddress copes with that by checking the record.
  by_address_[AddressKey(record.info.global)] = record.id;
  return result;
}

namespace {

TouchResult BoundResult() {
  TouchResult r;
  r.bound_elsewhere = true;
  return r;
}

bool SameEndpoint(const SocketAddress& a, const SocketAddress& b) {
  return a.ip() == b.ip() && a.port() == b.port();
}

} // namespace

// An unknown or expired identity is never bound elsewhere, so it may register from any address.
bool MemoryPeerIndex::BoundElsewhere(const PeerId& id, const SocketAddress& from,
                                     int64_t now_ms) const {
  auto record = FindPeer(id, now_ms);
  return record && !SameEndpoint(record->info.global, from);
}

void MemoryPeerIndex::Report(const PeerRecord& record, std::vector<FileId> files, int64_t now_ms,
                             TouchDone done) {
  if (BoundElsewhere(record.id, record.info.global, now_ms)) {
    done(BoundResult());
    return;
  }
  done(ReportNow(record, files, now_ms));
}

// Nothing is written for files when Touch refuses. Otherwise a new (file, identity) entry past
// max_file_entries is skipped and sets refused, while the loop goes on refreshing entries that
// already exist.
TouchResult MemoryPeerIndex::ReportNow(const PeerRecord& record, std::span<const FileId> files,
                                       int64_t now_ms) {
  TouchResult result = Touch(record, now_ms);
  if (result.refused)
    return result;
  for (const FileId& file : files) {
    auto f = files_.find(file);
    const bool known = f != files_.end() && f->second.last.count(record.id) != 0;
    if (!known && file_entries_ >= timeouts_.max_file_entries) {
      result.refused = true;
      continue;
    }
    FileEntry& entry = files_[file];
    auto [it, inserted] = entry.last.try_emplace(record.id, now_ms);
    if (inserted)
      ++file_entries_;
    // Refreshing moves the pair within order: a report at 1000 and then at 5000 leaves last at
    // 5000 and order holding only (5000, id).
    if (!inserted) {
      entry.order.erase({it->second, record.id});
      it->second = now_ms;
    }
    entry.order.insert({now_ms, record.id});
  }
  return result;
}

// An unknown or expired requester gets an empty list and a default result (was_live false), and
// nothing is written.
void MemoryPeerIndex::Request(const PeerRecord& record, const FileId& file, size_t max,
                              int64_t now_ms, RequestDone done) {
  std::vector<PeerRecord> out;
  if (BoundElsewhere(record.id, record.info.global, now_ms)) {
    done(BoundResult(), std::move(out));
    return;
  }
  if (!FindPeer(record.id, now_ms)) {
    done(TouchResult{}, std::move(out));
    return;
  }
  const TouchResult result = Touch(record, now_ms);
  auto f = files_.find(file);
  if (result.refused || f == files_.end()) {
    done(result, std::move(out));
    return;
  }
  // Pairs at or before now - file_ms are stale. With file_ms 900000 and now 1000000 the cutoff is
  // 100000, so a pair at 200000 is used and a pair at 50000 ends the walk.
  const int64_t cutoff = now_ms - timeouts_.file_ms;
  for (auto it = f->second.order.rbegin(); it != f->second.order.rend() && out.size() < max; ++it) {
    if (it->first <= cutoff)
      break; // the rest is older still
    if (it->second == record.id)
      continue;
    // Peers that left or went quiet are skipped here, because their file entries stay until
    // expiry.
    auto p = peers_.find(it->second);
    if (p != peers_.end() && IsLive(p->second, now_ms))
      out.push_back(p->second);
  }
  done(result, std::move(out));
}

// Once the identity checks out at `from`, done gets true whether or not it held the file.
void MemoryPeerIndex::RemoveFile(std::optional<PeerId> named, const SocketAddress& from,
                                 const FileId& file, int64_t now_ms, CheckDone done) {
  std::optional<PeerId> id = named ? named : FindByAddress(from, now_ms);
  auto record = id ? FindPeer(*id, now_ms) : std::nullopt;
  if (!record || !SameEndpoint(record->info.global, from)) {
    done(false);
    return;
  }
  RemoveFileOf(*id, file);
  done(true);
}

void MemoryPeerIndex::Leave(const PeerId& id, const SocketAddress& from, int64_t now_ms,
                            CheckDone done) {
  auto record = FindPeer(id, now_ms);
  if (!record || !SameEndpoint(record->info.global, from)) {
    done(false);
    return;
  }
  auto it = peers_.find(id);
  // The address-map entry is removed only when it still names this identity; the identity's file
  // entries remain until Expire.
  auto a = by_address_.find(AddressKey(it->second.info.global));
  if (a != by_address_.end() && a->second == id)
    by_address_.erase(a);
  peers_.erase(it);
  done(true);
}

void MemoryPeerIndex::BothLive(const SocketAddress& a, const SocketAddress& b, int64_t now_ms,
                               CheckDone done) {
  done(FindByAddress(a, now_ms).has_value() && FindByAddress(b, now_ms).has_value());
}

std::optional<PeerRecord> MemoryPeerIndex::FindPeer(const PeerId& id, int64_t now_ms) const {
  auto it = peers_.find(id);
  if (it == peers_.end() || !IsLive(it->second, now_ms))
    return std::nullopt;
  return it->second;
}

// by_address_ can hold stale entries, so the identity's live record must still show exactly this
// IP and port.
std::optional<PeerId> MemoryPeerIndex::FindByAddress(const SocketAddress& address,
                                                     int64_t now_ms) const {
  auto it = by_address_.find(AddressKey(address));
  if (it == by_address_.end())
    return std::nullopt;
  auto record = FindPeer(it->second, now_ms);
  if (!record || record->info.global.ip() != address.ip() ||
      record->info.global.port() != address.port())
    return std::nullopt;
  return it->second;
}

// Keeps file_entries_ and the order set in step with `last`, and drops a file once its last holder
// is gone.
void MemoryPeerIndex::RemoveFileOf(const PeerId& id, const FileId& file) {
  auto f = files_.find(file);
  if (f == files_.end())
    return;
  auto it = f->second.last.find(id);
  if (it == f->second.last.end())
    return;
  f->second.order.erase({it->second, id});
  f->second.last.erase(it);
  --file_entries_;
  if (f->second.last.empty())
    files_.erase(f);
}

void MemoryPeerIndex::Expire(int64_t now_ms) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (IsLive(it->second, now_ms)) {
      ++it;
      continue;
    }
    auto a = by_address_.find(AddressKey(it->second.info.global));
    if (a != by_address_.end() && a->second == it->first)
      by_address_.erase(a);
    it = peers_.erase(it);
  }
  // The order set is oldest first, so popping from its front while the time is at or before the
  // cutoff removes exactly the stale pairs. Each identity appears once per file, so erasing it
  // from `last` by id is exact.
  const int64_t cutoff = now_ms - timeouts_.file_ms;
  for (auto f = files_.begin(); f != files_.end();) {
    auto& order = f->second.order;
    // A range delete from the oldest end, as the Redis index does.
    while (!order.empty() && order.begin()->first <= cutoff) {
      f->second.last.erase(order.begin()->second);
      order.erase(order.begin());
      --file_entries_;
    }
    f = order.empty() ? files_.erase(f) : std::next(f);
  }
}

} // namespace vod::servers
