/*
 * Keeps the bookkeeping of one file in ordered maps: partner records by link id, candidates and
 * gossip memory by peer identity, and a deque giving the connect order. Candidates feed partners.
 * RemovePartner turns a departed partner's candidate into a timed retry, or forgets it after
 * kMaxFailures removals. ForgetCandidate takes an identity out of both the map and the connect
 * order, and PruneConnectOrder drops any identity that is no longer a candidate. Ticks are
 * compared through TimeDiff so that wraparound does not break expiry or ordering.
 */
#include "engine/core/p2p/fileoverlay.h"

#include <algorithm>

#include "engine/platform/ticks.h"

namespace vod {

void CFileOverlay::AddSession(CSession* session) {
  // The linear search keeps the vector free of duplicates, so one RemoveSession undoes any number
  // of AddSession calls for the same session.
  if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end())
    sessions_.push_back(session);
}

void CFileOverlay::RemoveSession(CSession* session) {
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

CPartnerRecord* CFileOverlay::FindPartner(uint32_t link_id) {
  auto it = partners_.find(link_id);
  return it == partners_.end() ? nullptr : &it->second;
}

CPartnerRecord& CFileOverlay::AddPartner(uint32_t link_id, int role) {
  // try_emplace leaves an existing record untouched, so a second call with another role keeps the
  // first role. Only a new record gets its link id, role and file filled in.
  auto [it, added] = partners_.try_emplace(link_id);
  if (added) {
    it->second.link_id = link_id;
    it->second.role = role;
    it->second.file = file_;
  }
  return it->second;
}

bool CFileOverlay::RemovePartner(uint32_t link_id, uint32_t now) {
  auto it = partners_.find(link_id);
  if (it == partners_.end())
    return false;
  // The identity is copied out before the erase, because the record's storage goes with it.
  const PeerId id = it->second.identity;
  partners_.erase(it);
  auto c = candidates_.find(id);
  // A partner whose identity has no candidate entry is just dropped, with no retry.
  if (c == candidates_.end())
    return true;
  // The third time its partner goes, the candidate is not tried again.
  if (++c->second.failures >= kMaxFailures) {
    ForgetCandidate(id);
    return true;
  }
  c->second.state = CCandidate::kRetry;
  // Example: a partner removed at tick 1000 makes its candidate eligible again from tick 181000
  // on.
  c->second.retry_tick = now + static_cast<uint32_t>(kRetryMs);
  return true;
}

bool CFileOverlay::HasPartnerIdentity(const PeerId& id) const {
  return std::any_of(partners_.begin(), partners_.end(),
                     [&](const auto& p) { return p.second.identity == id; });
}

bool CFileOverlay::EvictOneWaiting() {
  // Evicts the first waiting candidate in identity order, not the longest-waiting one. When none
  // is in kRetry, nothing goes and the hard-cap check decides.
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    if (it->second.state == CCandidate::kRetry) {
      // The key is copied because ForgetCandidate erases this very entry and then still uses the
      // id to clean the connect order. The function returns right away since the iterator is no
      // longer valid.
      ForgetCandidate(PeerId(it->first));
      return true;
    }
  }
  return false;
}

bool CFileOverlay::OfferTrackerCandidate(const PeerId& id, const CPeerAddrInfo& address,
                                         uint32_t now) {
  auto it = candidates_.find(id);
  if (it != candidates_.end()) {
    it->second.address = address;
    if (it->second.from_gossip) {
      // The tracker vouches for it now: it joins the connect order.
      it->second.from_gossip = false;
      connect_order_.push_back(id);
    }
    return true;
  }
  // The test is strictly greater than: with 99 candidates known nothing is evicted, with 100 one
  // waiting candidate goes if there is one. Example: at 400 candidates with none in kRetry, the
  // offer is refused.
  if (candidates_.size() > kCandidateSoftCap)
    EvictOneWaiting();
  if (candidates_.size() >= kCandidateHardCap)
    return false;
  CCandidate c;
  c.identity = id;
  c.address = address;
  c.learned_tick = now;
  candidates_.emplace(id, c);
  connect_order_.push_back(id);
  return true;
}

bool CFileOverlay::OfferGossipCandidate(const PeerId& id, const CPeerAddrInfo& address,
                                        uint32_t now) {
  // Gossip adds nothing once more than 99 candidates are known, so gossip alone never grows the
  // map past 100 entries.
  if (candidates_.count(id) != 0 || candidates_.size() > kCandidateSoftCap)
    return false;
  CCandidate c;
  c.identity = id;
  c.address = address;
  c.from_gossip = true;
  c.learned_tick = now;
  candidates_.emplace(id, c);
  return true;
}

CCandidate* CFileOverlay::FindCandidate(const PeerId& id) {
  auto it = candidates_.find(id);
  return it == candidates_.end() ? nullptr : &it->second;
}

void CFileOverlay::ForgetCandidate(const PeerId& id) {
  candidates_.erase(id);
  connect_order_.erase(std::remove(connect_order_.begin(), connect_order_.end(), id),
                       connect_order_.end());
}

const std::deque<PeerId>& CFileOverlay::PruneConnectOrder() {
  connect_order_.erase(std::remove_if(connect_order_.begin(), connect_order_.end(),
                                      [&](const PeerId& id) { return candidates_.count(id) == 0; }),
                       connect_order_.end());
  return connect_order_;
}

bool CFileOverlay::RememberGossip(const PeerId& origin, uint32_t send_time, uint32_t now) {
  auto it = gossip_.find(origin);
  if (it != gossip_.end()) {
    // TimeDiff(stored, incoming) >= 0 means the stored send time is the same or later. A replayed
    // or stale message is therefore refused, and only a strictly newer send time replaces the
    // entry and its seen tick.
    if (TimeDiff(it->second.send_time, send_time) >= 0)
      return false;
    it->second = {send_time, now};
    return true;
  }
  if (gossip_.size() >= kGossipMemoryCap) {
    // Forget the origin heard from longest ago.
    auto oldest =
        std::min_element(gossip_.begin(), gossip_.end(), [](const auto& a, const auto& b) {
          // The cap is checked only when a new origin arrives, so the memory never holds more than
          // kGossipMemoryCap origins.
          return TimeDiff(a.second.seen_tick, b.second.seen_tick) < 0;
        });
    gossip_.erase(oldest);
  }
  gossip_[origin] = {send_time, now};
  return true;
}

void CFileOverlay::Expire(uint32_t now) {
  // Once an origin's entry is older than 600000 ms it is dropped, and a message from that origin
  // with the same send time would then be accepted again.
  std::erase_if(gossip_,
                [&](const auto& g) { return TimeDiff(now, g.second.seen_tick) > kForgetMs; });
  std::erase_if(candidates_, [&](const auto& c) {
    // Only gossip-only candidates still in kNew expire. Joined or waiting candidates, and any a
    // tracker list has named, stay.
    return c.second.from_gossip && c.second.state == CCandidate::kNew &&
           TimeDiff(now, c.second.learned_tick) > kForgetMs;
  });
}

} // namespace vod
