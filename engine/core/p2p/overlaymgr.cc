/*
 * Runs the file overlays of the engine from four self-rearming timers and from incoming tracker
 * lists and gossip. Each timer message does its work in RunTimer and is posted again by OnMessage,
 * so the cycle ends once Close forgets the thread. Peer lists and gossip fill each CFileOverlay's
 * candidates. ConnectCandidates turns candidates into outgoing partner records through the link
 * manager, and WashOut and RemoveSession tear records and overlays down again. Without a link
 * manager set, connecting, gossip and buffer maps do nothing.
 */
#include "engine/core/p2p/overlaymgr.h"

#include <algorithm>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachetrackersink.h"
#include "engine/core/p2p/localpeer.h"
#include "engine/core/p2p/partnerlink.h"
#include "engine/core/p2p/partnerlinkmgr.h"
#include "engine/core/session/session.h"
#include "engine/platform/ticks.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"

namespace vod {
namespace {

std::string Hex(const PeerId& id) {
  // Each byte of the identity becomes two uppercase hex digits, high nibble first; for example
  // byte 0x3A gives "3A". The result is used only in gossip log lines.
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : id) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string AddressOf(const CPeerAddrInfo& info) {
  // Only the global address is shown, as ip:port, for log lines.
  return SocketAddress::IPToString(info.global.ip()) + ":" + std::to_string(info.global.port());
}

} // namespace

COverlayMgr::COverlayMgr(Thread* thread, CLocalPeer* self, CacheTrackerSink* tracker)
    : thread_(thread), self_(self), tracker_(tracker), random_(Time()) {}

COverlayMgr::~COverlayMgr() {
  // Clears what the thread holds for this handler, so that no pending timer reaches a destroyed
  // object.
  if (thread_ != nullptr)
    thread_->Clear(this);
}

void COverlayMgr::Init() {
  // Detaching lets the checker bind to whichever thread makes the next checked call, so Init may
  // run before the engine thread starts.
  checker_.Detach();
  if (thread_ == nullptr)
    return;
  // Each Init posts one cycle of every timer, and OnMessage keeps each cycle going after that.
  thread_->PostDelayed(kPartnerTickMs, this, kMsgPartnerTick);
  thread_->PostDelayed(kWashOutMs, this, kMsgWashOut);
  thread_->PostDelayed(kPeerRequestMs, this, kMsgPeerRequest);
  thread_->PostDelayed(kOwedRequestMs, this, kMsgOwedRequest);
}

void COverlayMgr::Close() {
  // The engine deletes its thread before it destroys the modules: forget it
  // so that the destructor does not reach it.
  if (thread_ != nullptr)
    thread_->Clear(this);
  // With the thread forgotten, OnMessage stops re-posting and any later Init arms nothing.
  thread_ = nullptr;
  files_.clear();
  // Detached again so that later calls from the host thread pass the check.
  checker_.Detach();
}

void COverlayMgr::OnMessage(Message* msg) {
  VOD_DCHECK_RUN_ON(&checker_);
  const uint32_t id = msg->message_id;
  RunTimer(id);
  // The work runs before the timer is re-armed. Any id other than the first three re-arms at the 1
  // s period.
  const int delay = id == kMsgPartnerTick   ? kPartnerTickMs
                    : id == kMsgWashOut     ? kWashOutMs
                    : id == kMsgPeerRequest ? kPeerRequestMs
                                            : kOwedRequestMs;
  if (thread_ != nullptr)
    thread_->PostDelayed(delay, this, id);
}

void COverlayMgr::RunTimer(uint32_t id) {
  const uint32_t now = Time();
  switch (id) {
  case kMsgPartnerTick: {
    // Buffer maps go out first. Then each overlay, active or not, expires stale entries, and
    // active ones send gossip. Connect passes run only afterwards, over a copied list of file ids
    // rather than the live map.
    SendBufferMaps();
    std::vector<FileId> ids;
    for (auto& [file, overlay] : files_) {
      overlay->Expire(now);
      if (overlay->active())
        SendGossip(*overlay);
      ids.push_back(file);
    }
    for (const FileId& file : ids)
      ConnectCandidates(file);
    break;
  }
  case kMsgWashOut: {
    // Ids are collected first, and each file is looked up again before its wash-out, so a file
    // that disappears during an earlier wash-out is skipped.
    std::vector<FileId> ids;
    for (auto& [file, overlay] : files_)
      ids.push_back(file);
    for (const FileId& file : ids) {
      if (CFileOverlay* overlay = FindOverlayForTesting(file))
        WashOut(*overlay);
    }
    break;
  }
  case kMsgPeerRequest:
    for (auto& [file, overlay] : files_) {
      // Only files with a playing session ask the tracker on the 60 s timer.
      if (overlay->active())
        SendPeerRequest(*overlay);
    }
    break;
  case kMsgOwedRequest:
    SendOwedRequests();
    break;
  default:
    break;
  }
}

CFileOverlay& COverlayMgr::FindOrCreate(const FileId& file) {
  auto it = files_.find(file);
  if (it == files_.end())
    it = files_.emplace(file, std::make_unique<CFileOverlay>(file)).first;
  return *it->second;
}

CFileOverlay* COverlayMgr::FindOverlayForTesting(const FileId& file) {
  auto it = files_.find(file);
  return it == files_.end() ? nullptr : it->second.get();
}

void COverlayMgr::AddSession(CSession* session) {
  VOD_DCHECK_RUN_ON(&checker_);
  CFileOverlay& overlay = FindOrCreate(session->GetFileId());
  overlay.AddSession(session);
  // Only a session joining a file without partners or an earlier successful request asks right
  // away. A failed send leaves peer_request_sent false, so the 1 s timer retries it.
  if (overlay.partners().empty() && !overlay.peer_request_sent)
    SendPeerRequest(overlay);
}

void COverlayMgr::RemoveSession(CSession* session) {
  VOD_DCHECK_RUN_ON(&checker_);
  // The session may not know its file any more; look in every overlay.
  std::vector<FileId> emptied;
  for (auto& [file, overlay] : files_) {
    const size_t before = overlay->sessions().size();
    overlay->RemoveSession(session);
    // An overlay goes only when this call removed the session from it and it is left with no
    // sessions and no partners.
    if (overlay->sessions().size() != before && !overlay->active() && overlay->partners().empty())
      emptied.push_back(file);
  }
  // Deletion waits until the loop ends, because erasing from files_ during the iteration would
  // invalidate it.
  for (const FileId& file : emptied)
    DeleteOverlay(file);
}

void COverlayMgr::DeleteOverlay(const FileId& file) {
  // The links forget the file before the overlay and its records are destroyed.
  if (links_ != nullptr)
    links_->ForgetFileEverywhere(file);
  files_.erase(file);
}

bool COverlayMgr::HasPartners(const FileId& file) const {
  auto it = files_.find(file);
  return it != files_.end() && !it->second->partners().empty();
}

bool COverlayMgr::PartnerMayHold(const FileId& file, ChunkIndex index) const {
  auto it = files_.find(file);
  if (it == files_.end())
    return false;
  return std::any_of(
      it->second->partners().begin(), it->second->partners().end(), [&](const auto& p) {
        const CPartnerRecord& r = p.second;
        // A record starts with a map of one chunk; the accept brings the real one.
        const bool unanswered = r.role == CPartnerRecord::kOutgoing && r.bitmap.count() <= 1;
        return unanswered || r.bitmap.Get(index);
      });
}

std::vector<CSession*> COverlayMgr::SessionsOf(const FileId& file) const {
  auto it = files_.find(file);
  // Returns a copy, so the caller keeps it even if sessions change later.
  return it == files_.end() ? std::vector<CSession*>() : it->second->sessions();
}

CPartnerRecord* COverlayMgr::AddPartner(const FileId& file, uint32_t link_id, int role) {
  // Creates the overlay when missing.
  return &FindOrCreate(file).AddPartner(link_id, role);
}

CPartnerRecord* COverlayMgr::FindPartner(const FileId& file, uint32_t link_id) {
  auto it = files_.find(file);
  return it == files_.end() ? nullptr : it->second->FindPartner(link_id);
}

void COverlayMgr::RemovePartner(const FileId& file, uint32_t link_id) {
  auto it = files_.find(file);
  if (it != files_.end())
    it->second->RemovePartner(link_id, Time());
}

void COverlayMgr::RemoveLinkEverywhere(uint32_t link_id) {
  const uint32_t now = Time();
  // Every overlay sees the same tick, so retry ticks match across files.
  for (auto& [file, overlay] : files_)
    overlay->RemovePartner(link_id, now);
}

std::vector<uint32_t> COverlayMgr::PartnerLinks(const FileId& file) const {
  std::vector<uint32_t> ids;
  auto it = files_.find(file);
  if (it != files_.end()) {
    for (const auto& [id, record] : it->second->partners())
      ids.push_back(id);
  }
  return ids;
}

uint32_t COverlayMgr::CountPartners(const FileId& file, int role) const {
  auto it = files_.find(file);
  if (it == files_.end())
    return 0;
  return static_cast<uint32_t>(std::count_if(it->second->partners().begin(),
                                             it->second->partners().end(),
                                             [&](const auto& p) { return p.second.role == role; }));
}

uint32_t COverlayMgr::CountOutgoing(const FileId& file, bool other_nat_only) const {
  auto it = files_.find(file);
  if (it == files_.end())
    return 0;
  // With other_nat_only, a partner counts only when its global IP differs from this engine's. For
  // example, two outgoing partners, one sharing our global IP, give 2 without the flag and 1 with
  // it.
  const uint32_t own_ip = self_->own_address().global.ip();
  uint32_t n = 0;
  for (const auto& [id, record] : it->second->partners()) {
    if (record.role != CPartnerRecord::kOutgoing)
      continue;
    if (other_nat_only && record.address.global.ip() == own_ip)
      continue;
    ++n;
  }
  return n;
}

bool COverlayMgr::SendPeerRequest(CFileOverlay& overlay) {
  // With no tracker the request is never marked as sent.
  if (tracker_ == nullptr)
    return false;
  PacketPtr packet =
      BuildTrkPeerRequest(overlay.file_id(), self_->identity(), self_->own_address());
  if (!tracker_->SendToTracker(packet.get()))
    return false; // owed: the 1 s timer tries again once the tracker is known
  overlay.peer_request_sent = true;
  overlay.last_peer_request = Time();
  LOG(LS_INFO) << "***Request candidates***";
  return true;
}

void COverlayMgr::SendOwedRequests() {
  const uint32_t now = Time();
  for (auto& [file, overlay] : files_) {
    if (!overlay->active() || !overlay->partners().empty())
      continue;
    // Example: a request sent at tick 5000 is repeated from tick 65000 on, for as long as the file
    // plays and has no partner.
    if (!overlay->peer_request_sent || TimeDiff(now, overlay->last_peer_request) >= kPeerRequestMs)
      SendPeerRequest(*overlay);
  }
}

// ---- Candidates ------------------------------------------------------------

void COverlayMgr::OnPeerList(PacketPtr packet) {
  VOD_DCHECK_RUN_ON(&checker_);
  const FileId file = packet->ReadFileId();
  const PeerId me = packet->ReadPeerId();
  const CPeerAddrInfo own = packet->ReadPeerAddrInfo();
  // The tracker's view is adopted before the entries are read, so the self check below uses the
  // identity the tracker assigns.
  self_->AdoptTrackerView(me, own);
  LOG(LS_INFO) << "LocalAddrInfo: " << own.ToString();
  CFileOverlay& overlay = FindOrCreate(file);
  const PeerId self_id = self_->identity();
  const uint32_t now = Time();
  // Entries are read until the packet is exhausted. A trailing partial entry raises a reader error
  // that escapes to the caller.
  while (packet->Remaining() > 0) {
    const PeerId id = packet->ReadPeerId();
    const CPeerAddrInfo address = packet->ReadPeerAddrInfo();
    LOG(LS_INFO) << "PartnerAddrInfo: " << address.ToString();
    if (id == self_id || id == PeerId{})
      continue; // never ourselves, never nobody
    // The offer's result is ignored, so an entry refused by the hard cap is simply dropped.
    overlay.OfferTrackerCandidate(id, address, now);
  }
  // A connect pass runs right away rather than waiting for the 10 s tick.
  ConnectCandidates(file);
}

void COverlayMgr::ConnectCandidates(const FileId& file) {
  VOD_DCHECK_RUN_ON(&checker_);
  CFileOverlay* overlay = FindOverlayForTesting(file);
  // Without a playing session no outgoing join is made, whatever candidates exist.
  if (overlay == nullptr || !overlay->active() || links_ == nullptr)
    return;
  // At 15 or more outgoing partners, no pass starts.
  if (CountOutgoing(file, false) >= kMaxOutgoing)
    return;
  const uint32_t now = Time();
  const uint32_t own_ip = self_->own_address().global.ip();
  const PeerId self_id = self_->identity();
  // Pruned first, so identities forgotten since the last pass are not looked at.
  const std::deque<PeerId> order = overlay->PruneConnectOrder();
  for (const PeerId& id : order) {
    CCandidate* c = overlay->FindCandidate(id);
    if (c == nullptr || c->state == CCandidate::kJoined || id == self_id)
      continue;
    // A waiting candidate is tried again only once its retry tick has come.
    if (c->state == CCandidate::kRetry && TimeDiff(now, c->retry_tick) < 0)
      continue;
    // A candidate outside our global IP is skipped while more than 2 outgoing partners are outside
    // it. For example, with 3 such partners, only candidates sharing our IP are joined.
    if (c->address.global.ip() != own_ip && CountOutgoing(file, true) > kMaxOtherNat)
      continue;
    uint32_t link_id = links_->FindLinkByIdentity(id);
    // An existing link to the identity is reused, so one link can carry several files. If a new
    // link cannot be made, the candidate keeps its state and is tried on the next pass.
    if (link_id == 0) {
      link_id = links_->CreateLink(c->address);
      if (link_id == 0)
        continue;
      links_->SetLinkIdentity(link_id, id);
    }
    CPartnerRecord* record = AddPartner(file, link_id, CPartnerRecord::kOutgoing);
    record->identity = id;
    record->address = c->address;
    // kJoined makes later passes skip the candidate until RemovePartner sets it to retry.
    c->state = CCandidate::kJoined;
    links_->JoinFile(file, link_id);
  }
}

// ---- Gossip ----------------------------------------------------------------

void COverlayMgr::SendGossip(CFileOverlay& overlay) {
  if (links_ == nullptr)
    return;
  const CPeerAddrInfo own = self_->own_address();
  for (const auto& [link_id, record] : overlay.partners()) {
    CPartnerLink* link = links_->GetLink(link_id);
    if (link == nullptr)
      continue;
    PacketPtr packet =
        BuildPeerGossip(overlay.file_id(), self_->identity(), kGossipTtl, 0, Time(), own);
    link->Send(*packet);
    LOG(LS_INFO) << "Send Gossip to partner" << ++gossip_sent_ << ":" << link->key();
  }
}

void COverlayMgr::OnGossip(const FileId& file, CMsgPacket* packet, uint32_t link_id) {
  VOD_DCHECK_RUN_ON(&checker_);
  const PeerId origin = packet->ReadPeerId();
  uint8_t ttl = packet->ReadUInt8();
  const uint8_t hops = packet->ReadUInt8();
  const uint32_t send_time = packet->ReadUInt32();
  const CPeerAddrInfo record = packet->ReadPeerAddrInfo();
  auto it = files_.find(file);
  if (it == files_.end())
    return; // gossip makes no overlay: only files we play or share have one
  CFileOverlay& overlay = *it->second;
  // Deduplication comes first: a repeated or older send time from the same origin is dropped,
  // which also keeps gossip from circling.
  if (!overlay.RememberGossip(origin, send_time, Time()))
    return;
  ttl = std::min(ttl, kGossipTtl); // a peer cannot make gossip travel further
  CPartnerLink* from = links_ != nullptr ? links_->GetLink(link_id) : nullptr;
  LOG(LS_INFO) << "----------receive gossip-----------";
  LOG(LS_INFO) << "guid:  " << Hex(origin);
  LOG(LS_INFO) << "from:  " << (from != nullptr ? from->key() : std::string("?"));
  LOG(LS_INFO) << "origin:" << AddressOf(record);
  LOG(LS_INFO) << "tSend: " << send_time;
  LOG(LS_INFO) << "nTLL:  " << static_cast<int>(ttl);
  LOG(LS_INFO) << "-----------------------------------\n";
  const PeerId self_id = self_->identity();
  // Gossip about ourselves or a zero identity is neither stored nor forwarded.
  if (origin == self_id || origin == PeerId{})
    return;
  // A gossip candidate stays out of the connect order until a tracker list names it.
  if (!overlay.HasPartnerIdentity(origin) && overlay.FindCandidate(origin) == nullptr &&
      overlay.OfferGossipCandidate(origin, record, Time()))
    LOG(LS_INFO) << "*******************add a candidate:" << AddressOf(record);
  // Forwarded only while the TTL is at least 2, with one less TTL and one more hop, capped at 255.
  // Example: gossip sent with TTL 5 reaches at most five peers in a chain, and the fifth,
  // receiving TTL 1, stops it.
  if (ttl >= 2 && !overlay.partners().empty())
    ForwardGossip(overlay, origin, static_cast<uint8_t>(ttl - 1),
                  static_cast<uint8_t>(hops < 255 ? hops + 1 : 255), send_time, record, link_id);
}

void COverlayMgr::ForwardGossip(CFileOverlay& overlay, const PeerId& origin, uint8_t ttl,
                                uint8_t hops, uint32_t send_time, const CPeerAddrInfo& record,
                                uint32_t from_link) {
  std::vector<uint32_t> choices;
  for (const auto& [link_id, partner] : overlay.partners()) {
    // The origin's own partner and the link the message came in on are excluded. One of the rest
    // is then picked at random, so gossip walks a single path rather than flooding.
    if (partner.identity != origin && link_id != from_link)
      choices.push_back(link_id);
  }
  if (choices.empty() || links_ == nullptr)
    return;
  const uint32_t chosen = choices[random_() % choices.size()];
  CPartnerLink* link = links_->GetLink(chosen);
  if (link == nullptr)
    return;
  PacketPtr packet = BuildPeerGossip(overlay.file_id(), origin, ttl, hops, send_time, record);
  link->Send(*packet);
  LOG(LS_INFO) << "send gossip to one of partners " << link->key();
}

// ---- Buffer maps and wash-out -----------------------------------------------

void COverlayMgr::SendBufferMaps() {
  if (links_ == nullptr)
    return;
  for (auto& [file, overlay] : files_) {
    for (const auto& [link_id, record] : overlay->partners()) {
      // One map goes out per partner record, so a link shared by several files sends one map per
      // file.
      if (CPartnerLink* link = links_->GetLink(link_id))
        links_->SendBufferMap(link, file);
    }
  }
}

void COverlayMgr::WashOut(CFileOverlay& overlay) {
  // Wash-out runs only once the file has kMaxOutgoing outgoing partners. Below that, idle partners
  // stay and no counters are reset.
  if (CountOutgoing(overlay.file_id(), false) < kMaxOutgoing)
    return;
  const FileId file = overlay.file_id();
  std::vector<std::pair<uint32_t, PeerId>> idle;
  for (auto& [link_id, record] : overlay.partners()) {
    // An active partner survives with its counters zeroed, so it must move chunks again before the
    // next wash-out. For example, a partner with 4 chunks sent stays now but goes 60 s later if
    // nothing moves in between.
    if (record.chunks_sent_in_period > 0 || record.chunks_received_in_period > 0) {
      record.chunks_sent_in_period = 0;
      record.chunks_received_in_period = 0;
    } else {
      idle.emplace_back(link_id, record.identity);
    }
  }
  // Idle partners are removed after the scan, because erasing during it would break the loop.
  // Their candidate is forgotten outright rather than put into retry.
  for (const auto& [link_id, identity] : idle) {
    overlay.partners().erase(link_id);
    overlay.ForgetCandidate(identity);
    if (links_ == nullptr)
      continue;
    // A false result from ForgetFile removes the whole link, not just this file.
    if (!links_->ForgetFile(link_id, file)) {
      if (CPartnerLink* link = links_->GetLink(link_id))
        LOG(LS_INFO) << "WashOutPartner!!!!!!! " << link->key();
      links_->RemoveLink(link_id);
    }
  }
}

} // namespace vod
