// The overlay of every file this engine plays or shares (CFileOverlay): the
// sessions, the partners with their buffer maps, and the candidates learned
// from the tracker and from gossip. It asks the tracker for candidates, joins
// them through the partner links, spreads gossip about this engine, forwards
// the gossip it hears, sends buffer maps and washes out idle partners.
//
// Timers: every 10 s buffer maps, gossip and a connect pass; every 60 s the
// wash-out and a candidate request for every active file; every 1 s a
// candidate request for an active file without partners whose last request
// is 60 s old or could not go out (the tracker's address was not known yet).
//
// Engine thread only. Owned by the engine's modules; the link manager and the
// overlay point at each other and go away together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/threadchecker.h"
#include "engine/core/p2p/fileoverlay.h"
#include "engine/core/p2p/trkpeerlistsink.h"

namespace vod {

class CacheTrackerSink;
class CLocalPeer;
class CPartnerLinkMgr;
class CSession;
class Thread;

class COverlayMgr : public MessageHandler, public CTrkPeerListSink {
public:
  static constexpr uint32_t kMsgPartnerTick = 12297;
  static constexpr uint32_t kMsgWashOut = 12298;
  static constexpr uint32_t kMsgPeerRequest = 12441;
  static constexpr uint32_t kMsgOwedRequest = 12442;
  static constexpr int kPartnerTickMs = 10000;
  static constexpr int kWashOutMs = 60000;
  static constexpr int kPeerRequestMs = 60000;
  static constexpr int kOwedRequestMs = 1000;
  static constexpr uint32_t kMaxOutgoing = 15;
  // A connect pass adds other-NAT partners only while at most this many exist.
  static constexpr uint32_t kMaxOtherNat = 2;
  static constexpr uint8_t kGossipTtl = 5;

  // `thread` runs the timers; `self` is this engine; `tracker` carries
  // TRK_PEER_REQUEST. None owned; all outlive the overlay.
  COverlayMgr(Thread* thread, CLocalPeer* self, CacheTrackerSink* tracker);
  ~COverlayMgr() override;
  COverlayMgr(const COverlayMgr&) = delete;
  COverlayMgr& operator=(const COverlayMgr&) = delete;

  // The links the overlay joins through (not owned). Before Init.
  void SetLinkMgr(CPartnerLinkMgr* links) { links_ = links; }
  // Arms the timers. Engine thread or before it runs.
  void Init();
  // Clears the timers and deletes every file overlay. Engine thread, or the
  // host thread once the engine thread has stopped.
  void Close();

  // A session starts playing its file: the file's overlay is found or made
  // and, without partners, candidates are asked for. Engine thread.
  void AddSession(CSession* session);
  // The session is gone: it leaves its file's overlay, which goes (its links
  // forget the file) when no partner is left. Engine thread.
  void RemoveSession(CSession* session);
  // The file has an overlay with at least one partner.
  bool HasPartners(const FileId& file) const;
  bool HasFile(const FileId& file) const { return files_.count(file) != 0; }
  // Some partner of `file` may hold chunk `index`: its buffer map says so,
  // or it is a partner we asked to join whose map (in its accept) has not
  // come yet.
  bool PartnerMayHold(const FileId& file, ChunkIndex index) const;
  // The sessions playing `file` (empty when none).
  std::vector<CSession*> SessionsOf(const FileId& file) const;

  // Partner records (owned by the overlay; valid until the next call that
  // removes partners).
  CPartnerRecord* AddPartner(const FileId& file, uint32_t link_id, int role);
  CPartnerRecord* FindPartner(const FileId& file, uint32_t link_id);
  // A join was refused or the partner left this file.
  void RemovePartner(const FileId& file, uint32_t link_id);
  // The link is going: its records leave every file.
  void RemoveLinkEverywhere(uint32_t link_id);
  // The links of `file`'s partners, in link order.
  std::vector<uint32_t> PartnerLinks(const FileId& file) const;
  uint32_t CountPartners(const FileId& file, int role) const;
  uint32_t CountOutgoing(const FileId& file, bool other_nat_only) const;

  // TRK_PEER_LIST (read position at the payload's start). Reader errors
  // escape to the tracker client. Engine thread.
  void OnPeerList(PacketPtr packet) override;
  // PEER_GOSSIP after its FileId, from `link_id`. Reader errors escape to the
  // link manager. Engine thread.
  void OnGossip(const FileId& file, CMsgPacket* packet, uint32_t link_id);
  // One connect pass over `file`'s candidates.
  void ConnectCandidates(const FileId& file);

  CFileOverlay* FindOverlayForTesting(const FileId& file);
  size_t file_count() const { return files_.size(); }
  // Runs one timer's work now (tests).
  void RunTimerForTesting(uint32_t id) { RunTimer(id); }

  void OnMessage(Message* msg) override;

private:
  CFileOverlay& FindOrCreate(const FileId& file);
  void RunTimer(uint32_t id);
  void SendBufferMaps();
  void SendGossip(CFileOverlay& overlay);
  void ForwardGossip(CFileOverlay& overlay, const PeerId& origin, uint8_t ttl, uint8_t hops,
                     uint32_t send_time, const CPeerAddrInfo& record, uint32_t from_link);
  void WashOut(CFileOverlay& overlay);
  bool SendPeerRequest(CFileOverlay& overlay);
  void SendOwedRequests();
  void DeleteOverlay(const FileId& file);

  ThreadChecker checker_;
  Thread* thread_;
  CLocalPeer* self_;
  CacheTrackerSink* tracker_;
  CPartnerLinkMgr* links_ = nullptr;
  std::map<FileId, std::unique_ptr<CFileOverlay>> files_;
  std::minstd_rand random_;
  uint32_t gossip_sent_ = 0;
};

} // namespace vod
