// The overlay of one file: the local sessions playing it, the partners it is
// joined with (one record per link), the candidates that may be joined with
// their connect order, and the gossip already seen.
//
// Bounds: at most kCandidateHardCap candidates (tracker lists evict a
// waiting one past kCandidateSoftCap); gossip-only candidates and gossip
// memory expire after kForgetMs and gossip memory holds at most
// kGossipMemoryCap origins, so a peer cannot grow either without end. Tick
// comparisons wrap.
//
// Engine thread only (owned by COverlayMgr).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "engine/core/p2p/candidate.h"
#include "engine/core/p2p/partnerrecord.h"
#include "engine/wire/fileid.h"

namespace vod {

class CSession;

class CFileOverlay {
public:
  // A tracker list evicts one waiting candidate when more than this many are
  // known.
  static constexpr size_t kCandidateSoftCap = 99;
  // Never more candidates than this, whatever the lists and gossip say.
  static constexpr size_t kCandidateHardCap = 400;
  static constexpr size_t kGossipMemoryCap = 256;
  static constexpr int32_t kForgetMs = 600000;
  static constexpr int32_t kRetryMs = 180000;
  static constexpr uint32_t kMaxFailures = 3;

  explicit CFileOverlay(const FileId& file) : file_(file) {}

  const FileId& file_id() const { return file_; }

  // Sessions; adding one twice keeps one. The file is active while any plays.
  void AddSession(CSession* session);
  void RemoveSession(CSession* session);
  bool active() const { return !sessions_.empty(); }
  const std::vector<CSession*>& sessions() const { return sessions_; }

  std::map<uint32_t, CPartnerRecord>& partners() { return partners_; }
  const std::map<uint32_t, CPartnerRecord>& partners() const { return partners_; }
  CPartnerRecord* FindPartner(uint32_t link_id);
  // The record of `link_id`, created with `role` when missing.
  CPartnerRecord& AddPartner(uint32_t link_id, int role);
  // Deletes the record and puts its candidate up for a retry in kRetryMs,
  // or forgets it when this is its kMaxFailures-th removal. False when there was no record.
  bool RemovePartner(uint32_t link_id, uint32_t now);
  // True when some partner record has this identity.
  bool HasPartnerIdentity(const PeerId& id) const;

  // A candidate from a tracker list: a known one gets the new address; a new
  // one is appended to the connect order in state kNew (evicting one waiting
  // candidate when more than kCandidateSoftCap are known). False when the
  // hard cap leaves no room.
  bool OfferTrackerCandidate(const PeerId& id, const CPeerAddrInfo& address, uint32_t now);
  // A candidate from gossip: added (not to the connect order) when unknown
  // and there is room under the soft cap. True when added.
  bool OfferGossipCandidate(const PeerId& id, const CPeerAddrInfo& address, uint32_t now);
  CCandidate* FindCandidate(const PeerId& id);
  void ForgetCandidate(const PeerId& id);
  const std::map<PeerId, CCandidate>& candidates() const { return candidates_; }
  // The connect order with identities no longer known taken out.
  const std::deque<PeerId>& PruneConnectOrder();

  // Records gossip from `origin` sent at `send_time`; false when that send
  // time or a later one was seen already.
  bool RememberGossip(const PeerId& origin, uint32_t send_time, uint32_t now);
  size_t gossip_memory_size() const { return gossip_.size(); }

  // Forgets expired gossip memory and gossip-only candidates.
  void Expire(uint32_t now);

  // When TRK_PEER_REQUEST last went out for this file (0: never).
  uint32_t last_peer_request = 0;
  bool peer_request_sent = false;

private:
  struct GossipSeen {
    uint32_t send_time = 0;
    uint32_t seen_tick = 0;
  };
  bool EvictOneWaiting();

  FileId file_;
  std::vector<CSession*> sessions_;
  std::map<uint32_t, CPartnerRecord> partners_;
  std::map<PeerId, CCandidate> candidates_;
  std::deque<PeerId> connect_order_;
  std::map<PeerId, GossipSeen> gossip_;
};

} // namespace vod
