// The partner links: one CPartnerLink per remote peer. Receives every
// protocol-22 packet from both transports (queued under a lock, handled on
// the engine thread), runs the join handshake, answers chunk requests from
// the cache, asks partners for the chunks the local sessions want, passes
// have/delete notices and buffer maps on, keeps links alive and drops silent
// ones.
//
// What a peer sends is checked before it changes anything: a chunk is stored
// only when it answers the request outstanding on its link (same file, same
// chunk), has the size the file's meta gives that chunk and, with a CRC list,
// its CRC; a failing chunk ends the link. Joins are accepted only for files
// the cache knows, never from ourselves or an identity already linked and
// heard from, and at most kMaxIncoming per file. One chunk request is served
// per link per drain of the inbound queue (extras are cancelled); a buffer
// map of another chunk count than the file's is refused; an outstanding
// request expires after kRequestMs; the inbound queue is bounded.
//
// Threads: OnPacket and RequestRemoveLink from the transports' threads (queue
// and post only); everything else on the engine thread. Links are disposed of
// through the engine thread, never inside the call that removes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/threadchecker.h"
#include "engine/core/cache/cachepartnersink.h"
#include "engine/core/p2p/partnerlink.h"
#include "engine/core/p2p/uploadpacer.h"
#include "engine/core/stats/trafficstats.h"
#include "engine/wire/partnerpacketsink.h"

namespace vod {

class CLocalPeer;
class COverlayMgr;
struct CPartnerRecord;
class CPartnerCache;
class CPartnerTransport;
class Thread;

class CPartnerLinkMgr : public MessageHandler, public CPartnerPacketSink, public CachePartnerSink {
public:
  static constexpr uint32_t kMsgTick = 608;
  static constexpr uint32_t kMsgRemove = 609;
  static constexpr uint32_t kMsgInbound = 610;
  static constexpr uint32_t kMsgRekey = 611;
  static constexpr uint32_t kMsgServe = 612;
  static constexpr int kTickMs = 1000;
  static constexpr int32_t kKeepAliveMs = 8000;
  static constexpr int32_t kTimeoutMs = 20001;
  static constexpr int32_t kRequestMs = 10000;
  static constexpr uint32_t kMaxIncoming = 5;
  static constexpr uint32_t kMaxServedPerBatch = 1;
  static constexpr size_t kMaxInboundQueued = 4096;

  // None owned; all outlive the manager.
  CPartnerLinkMgr(Thread* thread, CLocalPeer* self, CPartnerCache* cache,
                  CPartnerTransport* transport, COverlayMgr* overlay);
  ~CPartnerLinkMgr() override;
  CPartnerLinkMgr(const CPartnerLinkMgr&) = delete;
  CPartnerLinkMgr& operator=(const CPartnerLinkMgr&) = delete;

  // Arms the 1 s timer. Engine thread or before it runs.
  void Init();
  // Where the links count what they move; null: nowhere. Not owned. Engine
  // thread or before it runs.
  void SetStats(CTrafficStats* stats) { stats_ = stats; }
  // Holds the chunks sent to partners to `bytes_per_second` on average
  // (UploadPacer::kUnlimited: no limit); a request over the limit waits.
  // Engine thread or before it runs.
  void SetUploadLimit(uint64_t bytes_per_second);
  // Clears the messages and the inbound queue, deletes every link without
  // telling the transports. Engine thread or after it has stopped.
  void Close();

  // The link for `partner` (by its transport's key), made when missing.
  // Engine thread.
  uint32_t CreateLink(const CPeerAddrInfo& partner);
  // A link for a peer known only by its address, over `transport_kind`.
  uint32_t CreateLinkForAddress(const SocketAddress& address, int transport_kind);
  CPartnerLink* GetLink(uint32_t id);
  CPartnerLink* FindLinkByKey(const std::string& key);
  // The id of the link whose peer has `identity`, or 0.
  uint32_t FindLinkByIdentity(const PeerId& identity) const;
  void SetLinkIdentity(uint32_t id, const PeerId& identity);
  // Adds `file` to the link's joined files and sends PEER_JOIN on it.
  bool JoinFile(const FileId& file, uint32_t link_id);
  // The link forgets `file`; true while it has other joined files.
  bool ForgetFile(uint32_t link_id, const FileId& file);
  void ForgetFileEverywhere(const FileId& file);
  // PEER_BUFFER_MAP with the cache's bitmap of `file` (nothing when the cache
  // does not know it).
  void SendBufferMap(CPartnerLink* link, const FileId& file);
  // Takes the link out now (its partner records go, its transport is told
  // unless the link is marked removed) and disposes of it later.
  void RemoveLink(uint32_t id);
  size_t link_count() const { return links_.size(); }

  // CPartnerPacketSink (transport threads).
  void OnPacket(PacketPtr packet, const std::string& address_text, int transport) override;
  void RequestRemoveLink(const std::string& address_text, bool only_if_never_heard) override;
  void OnRekey(const std::string& old_key, const SocketAddress& new_address) override;

  // CachePartnerSink (engine thread).
  void SendDeleteChunk(const ChunkKey& key) override;
  void SendHaveChunk(const ChunkKey& key) override { AnnounceHave(key, 0); }
  uint32_t PartnerLinkCount() override { return static_cast<uint32_t>(links_.size()); }

  // The work of the messages, run now (tests and fuzzing).
  void HandleInbound();
  void Tick();
  // Tick as at `now` (tests of the deadlines).
  void TickAt(uint32_t now);
  // Packets dropped because the inbound queue was full. Any thread.
  uint64_t dropped_count() const;

  void OnMessage(Message* msg) override;

private:
  struct Inbound {
    PacketPtr packet;
    std::string address;
    int transport = 0;
  };
  struct RemoveOrder {
    std::string address;
    bool only_if_never_heard = false;
  };
  struct RekeyOrder {
    std::string old_key;
    SocketAddress new_address;
  };

  uint32_t AddLink(const CPeerAddrInfo& peer, const std::string& key, int transport_kind);
  void Dispatch(CPartnerLink* link, CMsgPacket* packet, int transport);
  void OnChunkRequest(CPartnerLink* link, CMsgPacket* packet);
  // Sends the chunk, or defers it while the upload limit says wait; false
  // (the request is cancelled) when it cannot be sent at all.
  bool ServeChunk(CPartnerLink* link, const ChunkKey& key);
  // Serves the deferred requests the limit allows now.
  void ServeDeferred();
  void OnChunkData(CPartnerLink* link, CMsgPacket* packet);
  // Why a partner's chunk must not be stored (its file unknown, a size other
  // than the meta gives, a CRC that differs, a stream second that does not
  // parse as itself), or nothing when it is sound.
  std::optional<ChunkRejection> ChunkFault(const ChunkKey& key,
                                           std::span<const uint8_t> data) const;
  void OnChunkCancel(CPartnerLink* link, CMsgPacket* packet);
  void OnJoin(CPartnerLink* link, CMsgPacket* packet);
  bool MayAcceptJoin(CPartnerLink* link, const FileId& file, const PeerId& identity);
  void OnJoinAccept(CPartnerLink* link, CMsgPacket* packet);
  void OnBufferMap(CPartnerLink* link, CMsgPacket* packet);
  // Replaces the partner's bitmap unless its count differs from the file's.
  void ApplyBufferMap(CPartnerRecord* record, const ChunkBitmap& map);
  void OnBit(CPartnerLink* link, CMsgPacket* packet, bool held);
  void ScheduleRequest(CPartnerLink* link);
  void AnnounceHave(const ChunkKey& key, uint32_t from_link);
  void ExpireRequest(CPartnerLink* link, uint32_t now);
  void OnRemoveOrder(const RemoveOrder& order);
  void ApplyRekey(const RekeyOrder& order);

  ThreadChecker checker_;
  // Null once closed; read by OnPacket and the request posts from the
  // transports' threads.
  std::atomic<Thread*> thread_;
  CLocalPeer* self_;
  CPartnerCache* cache_;
  CPartnerTransport* transport_;
  COverlayMgr* overlay_;
  CTrafficStats* stats_ = nullptr;
  UploadPacer pacer_;
  bool serve_posted_ = false;
  uint32_t next_id_ = 1;
  std::map<uint32_t, std::unique_ptr<CPartnerLink>> links_;
  std::map<std::string, CPartnerLink*> by_key_;

  mutable std::mutex inbound_mutex_;
  std::deque<Inbound> inbound_; // guarded by inbound_mutex_
  uint64_t dropped_ = 0;        // guarded by inbound_mutex_
};

} // namespace vod
