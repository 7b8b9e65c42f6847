/*
 * Runs every partner link on the engine thread. Transport threads queue packets, removal orders
 * and rekey orders, and OnMessage drains them on the engine thread. Each drained peer packet is
 * matched to its link by address key, with a new link made only for an incoming join, and then
 * dispatched to handlers that serve chunks, verify and store received ones, and record joins and
 * partner bitmaps. ScheduleRequest keeps at most one chunk request outstanding per link, taking
 * the best pick across the sessions of the link's files. A tick every kTickMs expires requests,
 * sends keep-alives and removes silent links, and a pacer holds served chunks to the upload limit.
 */
#include "engine/core/p2p/partnerlinkmgr.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/p2p/localpeer.h"
#include "engine/core/p2p/overlaymgr.h"
#include "engine/core/p2p/partnercache.h"
#include "engine/core/p2p/partnertransport.h"
#include "engine/core/session/session.h"
#include "engine/core/stats/trafficstats.h"
#include "engine/platform/ticks.h"
#include "engine/wire/datapacket.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"

namespace vod {
namespace {

// "a.b.c.d:port" back into an address; false for anything else.
bool ParseKey(const std::string& text, SocketAddress* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6)
    return false;
  uint32_t ip = 0;
  if (!SocketAddress::StringToIP(text.substr(0, colon), &ip))
    return false;
  uint32_t port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    port = port * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  // Five digits can reach 99999, so values above 65535 are refused, as is port 0.
  if (port == 0 || port > 0xFFFF)
    return false;
  *out = SocketAddress(ip, static_cast<uint16_t>(port));
  return true;
}

// Monotonic milliseconds for the pacer, kept apart from the engine's Time() ticks.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

CPartnerLinkMgr::CPartnerLinkMgr(Thread* thread, CLocalPeer* self, CPartnerCache* cache,
                                 CPartnerTransport* transport, COverlayMgr* overlay)
    : thread_(thread), self_(self), cache_(cache), transport_(transport), overlay_(overlay) {}

CPartnerLinkMgr::~CPartnerLinkMgr() {
  Close();
}

void CPartnerLinkMgr::Init() {
  checker_.Detach();
  // Posts the first tick. Each tick reposts the next one in OnMessage, so there is one tick chain
  // per Init.
  if (Thread* thread = thread_.load())
    thread->PostDelayed(kTickMs, this, kMsgTick);
}

void CPartnerLinkMgr::SetUploadLimit(uint64_t bytes_per_second) {
  pacer_.SetLimit(bytes_per_second, SteadyMs());
}

void CPartnerLinkMgr::Close() {
  // The engine deletes its thread between the stop and the destruction of the
  // modules: forget it here so that the destructor's Close never touches it.
  if (Thread* thread = thread_.exchange(nullptr))
    thread->Clear(this);
  {
    // Packets queued by transport threads are discarded under the same lock they are pushed under.
    std::lock_guard<std::mutex> lock(inbound_mutex_);
    inbound_.clear();
  }
  // Each link is marked removed and reported down to stats. Unlike RemoveLink, this path does no
  // transport Drop, clears no requested marks and makes no overlay update.
  for (auto& [id, link] : links_) {
    link->set_removed();
    if (stats_ != nullptr)
      stats_->OnLinkDown(id);
  }
  // Cleared so that ServeChunk may post kMsgServe again.
  serve_posted_ = false;
  by_key_.clear();
  links_.clear();
  checker_.Detach();
}

// Engine-thread entry for everything posted to this object. A tick reposts itself only while the
// thread is still known, so Close ends the tick chain.
void CPartnerLinkMgr::OnMessage(Message* msg) {
  VOD_DCHECK_RUN_ON(&checker_);
  switch (msg->message_id) {
  case kMsgTick:
    Tick();
    if (Thread* thread = thread_.load())
      thread->PostDelayed(kTickMs, this, kMsgTick);
    break;
  case kMsgInbound:
    HandleInbound();
    break;
  case kMsgRemove:
    // Orders carry their payload as TypedMessageData. A message whose data has another type is
    // ignored.
    if (auto* d = dynamic_cast<TypedMessageData<RemoveOrder>*>(msg->data.get()))
      OnRemoveOrder(d->data());
    break;
  case kMsgServe:
    // The flag is cleared before serving so that a link still held by the limit can post the next
    // kMsgServe.
    serve_posted_ = false;
    ServeDeferred();
    break;
  case kMsgRekey:
    if (auto* d = dynamic_cast<TypedMessageData<RekeyOrder>*>(msg->data.get()))
      ApplyRekey(d->data());
    break;
  default:
    break;
  }
}

// ---- Links -------------------------------------------------------------------

uint32_t CPartnerLinkMgr::AddLink(const CPeerAddrInfo& peer, const std::string& key,
                                  int transport_kind) {
  // Keys are unique. Asking again for a known key returns the first link's id and creates nothing.
  if (CPartnerLink* existing = FindLinkByKey(key))
    return existing->id();
  const uint32_t id = next_id_++;
  auto link = std::make_unique<CPartnerLink>(id, peer, key, transport_kind, transport_, Time());
  // by_key_ holds raw pointers into links_, so both maps must change together.
  by_key_[key] = link.get();
  links_[id] = std::move(link);
  if (stats_ != nullptr)
    stats_->OnLinkUp(id, key, transport_kind == kLinkTransportUdt);
  return id;
}

uint32_t CPartnerLinkMgr::CreateLink(const CPeerAddrInfo& partner) {
  VOD_DCHECK_RUN_ON(&checker_);
  const CPeerAddrInfo own = self_->own_address();
  // TCP is chosen when either side is reachable or both share one global IP; otherwise UDT. The
  // transport derives the key, so the same partner maps onto the same link.
  const bool tcp =
      partner.IsReachable() || own.IsReachable() || partner.global.ip() == own.global.ip();
  const int kind = tcp ? kLinkTransportTcp : kLinkTransportUdt;
  const std::string key = transport_->KeyFor(kind, partner);
  // Logged only for a new link; AddLink returns the existing one otherwise.
  if (FindLinkByKey(key) == nullptr)
    LOG(LS_INFO) << "CPartnerLinkMgr::CreateLink: CREATE LINK FOR PARTNER "
                 << SocketAddress::IPToString(partner.global.ip()) << ":" << partner.global.port();
  return AddLink(partner, key, kind);
}

uint32_t CPartnerLinkMgr::CreateLinkForAddress(const SocketAddress& address, int transport_kind) {
  // Local and global both take the address, and the key is "ip:port", the form ParseKey reads
  // back.
  CPeerAddrInfo peer;
  peer.local = address;
  peer.global = address;
  const std::string key =
      SocketAddress::IPToString(address.ip()) + ":" + std::to_string(address.port());
  if (FindLinkByKey(key) == nullptr)
    LOG(LS_INFO) << "CREATE LINK FOR PARTNER " << key;
  return AddLink(peer, key, transport_kind);
}

CPartnerLink* CPartnerLinkMgr::GetLink(uint32_t id) {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second.get();
}

CPartnerLink* CPartnerLinkMgr::FindLinkByKey(const std::string& key) {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

// Linear scan over all links. Returns 0 when no link carries the identity, and OnJoin treats 0 as
// none.
uint32_t CPartnerLinkMgr::FindLinkByIdentity(const PeerId& identity) const {
  for (const auto& [id, link] : links_) {
    if (link->identity() && *link->identity() == identity)
      return id;
  }
  return 0;
}

void CPartnerLinkMgr::SetLinkIdentity(uint32_t id, const PeerId& identity) {
  if (CPartnerLink* link = GetLink(id))
    link->set_identity(identity);
}

bool CPartnerLinkMgr::JoinFile(const FileId& file, uint32_t link_id) {
  VOD_DCHECK_RUN_ON(&checker_);
  CPartnerLink* link = GetLink(link_id);
  if (link == nullptr)
    return false;
  // The file is recorded as joined before the join goes out, so it stays joined even when the send
  // fails. The result tells only whether the send was queued.
  link->joined_files().insert(file);
  return link->SendJoin(file, self_->identity(), self_->own_address());
}

bool CPartnerLinkMgr::ForgetFile(uint32_t link_id, const FileId& file) {
  CPartnerLink* link = GetLink(link_id);
  if (link == nullptr)
    return false;
  link->joined_files().erase(file);
  // True while the link still has other joined files; an unknown link gives false.
  return !link->joined_files().empty();
}

void CPartnerLinkMgr::ForgetFileEverywhere(const FileId& file) {
  for (auto& [id, link] : links_)
    link->joined_files().erase(file);
}

void CPartnerLinkMgr::SendBufferMap(CPartnerLink* link, const FileId& file) {
  PacketPtr packet = BuildPeerBufferMap(file);
  // Nothing is sent when the cache does not know the file.
  if (cache_->AppendBitmap(file, packet.get()))
    link->Send(*packet);
}

void CPartnerLinkMgr::RemoveLink(uint32_t id) {
  VOD_DCHECK_RUN_ON(&checker_);
  // Order matters here. The link first leaves both maps so lookups during cleanup no longer find
  // it. Then its outstanding request mark is cleared and the overlay drops it from every file. The
  // transport connection is dropped unless the link was already marked removed.
  auto it = links_.find(id);
  if (it == links_.end())
    return;
  std::unique_ptr<CPartnerLink> link = std::move(it->second);
  links_.erase(it);
  by_key_.erase(link->key());
  if (stats_ != nullptr)
    stats_->OnLinkDown(id);
  LOG(LS_INFO) << "REMOVE LINK FOR PARTNER " << link->key();
  if (link->request())
    cache_->ClearRequested(link->request()->key);
  overlay_->RemoveLinkEverywhere(id);
  if (!link->removed()) {
    link->set_removed();
    transport_->Drop(link->transport_kind(), link->key());
    LOG(LS_INFO) << "Close UDT connection " << link->key();
  }
  // The link goes to the thread's Dispose instead of being freed here. With no thread, it is freed
  // when this scope ends.
  if (Thread* thread = thread_.load())
    thread->Dispose(std::move(link));
}

void CPartnerLinkMgr::OnRemoveOrder(const RemoveOrder& order) {
  CPartnerLink* link = FindLinkByKey(order.address);
  // With only_if_never_heard set, a link that has ever received a packet survives the order.
  if (link == nullptr || (order.only_if_never_heard && link->heard_from()))
    return;
  link->set_removed(); // the transport dropped it already
  LOG(LS_INFO) << "OnRemoveLink!!!!!!! " << order.address;
  RemoveLink(link->id());
}

void CPartnerLinkMgr::ApplyRekey(const RekeyOrder& order) {
  CPartnerLink* link = FindLinkByKey(order.old_key);
  if (link == nullptr)
    return;
  // The new key is rebuilt as "ip:port" of the new address.
  const std::string new_key = SocketAddress::IPToString(order.new_address.ip()) + ":" +
                              std::to_string(order.new_address.port());
  if (FindLinkByKey(new_key) != nullptr)
    return; // a link follows the new key already; the old one times out
  // The old key is erased before the new one is inserted, so by_key_ holds the link under exactly
  // one key. Stats then see a fresh up event under the new key.
  by_key_.erase(order.old_key);
  link->Rekey(new_key, order.new_address);
  by_key_[new_key] = link;
  if (stats_ != nullptr)
    stats_->OnLinkUp(link->id(), new_key, link->transport_kind() == kLinkTransportUdt);
}

// ---- Transport threads -----------------------------------------------------

void CPartnerLinkMgr::OnPacket(PacketPtr packet, const std::string& address_text, int transport) {
  {
    // Transport thread: only the inbound queue and dropped_ are touched, under inbound_mutex_.
    // Once kMaxInboundQueued packets wait, each new one is counted as dropped and discarded.
    std::lock_guard<std::mutex> lock(inbound_mutex_);
    if (inbound_.size() >= kMaxInboundQueued) {
      ++dropped_;
      return;
    }
    inbound_.push_back({std::move(packet), address_text, transport});
  }
  // One kMsgInbound is posted per packet. A later drain may find the queue already emptied, and
  // swapping an empty deque then does nothing.
  if (Thread* thread = thread_.load())
    thread->Post(this, kMsgInbound);
}

void CPartnerLinkMgr::RequestRemoveLink(const std::string& address_text, bool only_if_never_heard) {
  // Only posts an order; the link is found and removed later on the engine thread.
  if (Thread* thread = thread_.load())
    thread->Post(this, kMsgRemove,
                 std::make_unique<TypedMessageData<RemoveOrder>>(
                     RemoveOrder{address_text, only_if_never_heard}));
}

void CPartnerLinkMgr::OnRekey(const std::string& old_key, const SocketAddress& new_address) {
  if (Thread* thread = thread_.load())
    thread->Post(this, kMsgRekey,
                 std::make_unique<TypedMessageData<RekeyOrder>>(RekeyOrder{old_key, new_address}));
}

uint64_t CPartnerLinkMgr::dropped_count() const {
  std::lock_guard<std::mutex> lock(inbound_mutex_);
  return dropped_;
}

// ---- Inbound -----------------------------------------------------------------

void CPartnerLinkMgr::HandleInbound() {
  VOD_DCHECK_RUN_ON(&checker_);
  std::deque<Inbound> work;
  {
    std::lock_guard<std::mutex> lock(inbound_mutex_);
    // The whole queue is swapped out under the lock, so transport threads can keep pushing while
    // this batch is dispatched without the lock.
    work.swap(inbound_);
  }
  for (Inbound& entry : work) {
    CMsgPacket* packet = entry.packet.get();
    // Only peer-protocol packets are handled. Others are skipped without stamping any link.
    if (packet == nullptr || packet->protocol() != kProtoPeer)
      continue;
    CPartnerLink* link = FindLinkByKey(entry.address);
    // A stranger may create a link only with a PEER_JOIN whose address parses as ip:port; anything
    // else from it is dropped.
    if (link == nullptr) {
      SocketAddress address;
      if (packet->type() != PEER_JOIN || !ParseKey(entry.address, &address))
        continue;
      link = GetLink(CreateLinkForAddress(address, entry.transport));
    }
    // Stamped before dispatch, so any peer packet, even a malformed one, keeps the link alive and
    // marks it heard from.
    link->StampReceive(Time());
    // A handler that throws CMyException, as OnChunkData does on a bad length, loses only that
    // packet, and the batch goes on.
    try {
      Dispatch(link, packet, entry.transport);
    } catch (const CMyException&) {
      LOG(LS_ERROR) << "RECEIVE ERROR PACKET";
    }
  }
  // The counters reset only after the whole drain, so kMaxServedPerBatch caps the requests served
  // per link per drain.
  for (auto& [id, link] : links_)
    link->served_in_batch = 0;
}

void CPartnerLinkMgr::Dispatch(CPartnerLink* link, CMsgPacket* packet, int /*transport*/) {
  switch (packet->type()) {
  case PEER_CHUNK_REQUEST:
    OnChunkRequest(link, packet);
    break;
  case PEER_CHUNK_DATA:
    OnChunkData(link, packet);
    break;
  case PEER_CHUNK_CANCEL:
    OnChunkCancel(link, packet);
    break;
  case PEER_JOIN:
    OnJoin(link, packet);
    break;
  case PEER_JOIN_ACCEPT:
    OnJoinAccept(link, packet);
    break;
  case PEER_JOIN_REJECT:
  // Reject and leave both end the partnership for that file: the overlay record goes and the file
  // is no longer joined, but the link itself stays.
  case PEER_LEAVE: {
    const FileId file = packet->ReadFileId();
    overlay_->RemovePartner(file, link->id());
    link->joined_files().erase(file);
    break;
  }
  case PEER_BUFFER_MAP:
    OnBufferMap(link, packet);
    break;
  case PEER_HAVE_CHUNK:
    LOG(LS_VERBOSE) << "RECV:PEER_HAVE_CHUNK";
    OnBit(link, packet, true);
    break;
  case PEER_DELETE_CHUNK:
    LOG(LS_VERBOSE) << "RECV:PEER_DELETE_CHUNK";
    OnBit(link, packet, false);
    break;
  case PEER_DATA_LINK:
    // Data-link handshake: the receiver of PEER_DATA_LINK marks the link and answers OK, and the
    // sender marks its link when the OK arrives.
    link->set_data_link();
    link->Send(*BuildPeerDataLinkOk());
    LOG(LS_INFO) << "**********Accept data link";
    break;
  case PEER_DATA_LINK_OK:
    link->set_data_link();
    LOG(LS_INFO) << "**********Data link has founded";
    break;
  case PEER_GOSSIP: {
    const FileId file = packet->ReadFileId();
    overlay_->OnGossip(file, packet, link->id());
    break;
  }
  default:
    break; // keep-alive and unknown types: the receive stamp is all
  }
}

// ---- Chunks ------------------------------------------------------------------

void CPartnerLinkMgr::OnChunkRequest(CPartnerLink* link, CMsgPacket* packet) {
  const ChunkKey key = packet->ReadChunkKey();
  LOG(LS_INFO) << link->key() << " REQUEST " << key.index;
  CPartnerRecord* record = overlay_->FindPartner(key.file, link->id());
  // Only partners of the file are served, one request per link per drain,
  // and none while one waits for the upload limit.
  if (record == nullptr || link->served_in_batch >= kMaxServedPerBatch || link->deferred_serve ||
      !ServeChunk(link, key)) {
    link->SendCancel(key);
    LOG(LS_INFO) << "CANCEL CHUNK " << key.index << " TO " << link->key();
    return;
  }
  // Counted for a deferral too, since ServeChunk returns true when the pacer holds the chunk back.
  ++link->served_in_batch;
}

bool CPartnerLinkMgr::ServeChunk(CPartnerLink* link, const ChunkKey& key) {
  // Looked up again because ServeDeferred calls in later without the caller's check, and the
  // partnership may have ended meanwhile. Returns true when the chunk went out or was deferred,
  // and false when it cannot be served.
  CPartnerRecord* record = overlay_->FindPartner(key.file, link->id());
  std::optional<Chunk> chunk = cache_->GetChunk(key);
  // Not held (any more): say so rather than go silent.
  if (record == nullptr || !chunk || chunk->length == 0)
    return false;
  // Take returns how many milliseconds to wait for budget. A positive wait parks the key on the
  // link and posts a single kMsgServe for all parked links, capped at one second. E.g. a wait of
  // 2500 ms posts after 1000 ms, and ServeDeferred retries then.
  if (const int64_t wait = pacer_.Take(chunk->length, SteadyMs()); wait > 0) {
    link->deferred_serve = key;
    Thread* thread = thread_.load();
    if (thread != nullptr && !serve_posted_) {
      serve_posted_ = true;
      thread->PostDelayed(static_cast<int>(std::min<int64_t>(wait, 1000)), this, kMsgServe);
    }
    return true;
  }
  if (!link->Send(*BuildPeerChunkData(key, chunk->bytes())))
    return false; // it cannot go out now
  // Counters change only after the transport accepted the packet.
  ++record->chunks_sent_in_period;
  ++record->chunks_sent;
  record->bytes_sent += chunk->length;
  if (stats_ != nullptr)
    stats_->OnUploaded(link->id(), key.file, chunk->length);
  LOG(LS_INFO) << "SEND CHUNK " << key.index << " TO " << link->key();
  return true;
}

void CPartnerLinkMgr::ServeDeferred() {
  VOD_DCHECK_RUN_ON(&checker_);
  // Ids are gathered first and each is looked up again, so a link gone by its turn is skipped.
  std::vector<uint32_t> waiting;
  for (const auto& [id, link] : links_) {
    if (link->deferred_serve)
      waiting.push_back(id);
  }
  for (uint32_t id : waiting) {
    CPartnerLink* link = GetLink(id);
    if (link == nullptr || !link->deferred_serve)
      continue;
    const ChunkKey key = *link->deferred_serve;
    // Cleared before the retry, so a link the pacer still holds is parked again by ServeChunk
    // itself.
    link->deferred_serve.reset();
    if (!ServeChunk(link, key)) {
      link->SendCancel(key);
      LOG(LS_INFO) << "CANCEL CHUNK " << key.index << " TO " << link->key();
    }
    if (link->deferred_serve)
      break; // the limit says wait; the rest keep their turn
  }
}

std::optional<ChunkRejection> CPartnerLinkMgr::ChunkFault(const ChunkKey& key,
                                                          std::span<const uint8_t> data) const {
  // Returns why a received chunk must be refused, or nothing when it passes. A file unknown to the
  // cache counts as unrequested.
  CacheFile* file = cache_->FindFile(key.file);
  if (file == nullptr)
    return ChunkRejection::kUnrequested;
  const ChunkCheck& check = file->check();
  if (check.stream) {
    // No list to check a second against: it must parse as that second.
    // One that does not counts with the CRC failures: its content is wrong.
    SecondChunk second;
    // The meta chunk and indexes at or past the file's chunk count are refused outright.
    if (key.index != kMetaChunk && key.index < file->chunk_count() &&
        ParseSecondChunk(data, &second, nullptr) && second.index == key.index)
      return std::nullopt;
    return ChunkRejection::kCrc;
  }
  // Listed files need an exact size match. An expected size of 0 is refused too.
  const uint32_t expected = check.ExpectedSize(key.index);
  if (expected == 0 || data.size() != expected)
    return ChunkRejection::kSize;
  // An index with no listed CRC passes on its size alone.
  if (!check.HasCrc(key.index))
    return std::nullopt;
  // zlib CRC-32 seeded with crc32(0, Z_NULL, 0), compared with the listed value as 32 bits.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  if (static_cast<uint32_t>(crc) != check.crcs[key.index])
    return ChunkRejection::kCrc;
  return std::nullopt;
}

void CPartnerLinkMgr::OnChunkData(CPartnerLink* link, CMsgPacket* packet) {
  const FileId file = packet->ReadFileId();
  const ChunkKey key = packet->ReadChunkKey();
  const uint32_t length = packet->ReadUInt32();
  // The declared length must fit in the unread payload; otherwise the throw reaches
  // HandleInbound's catch.
  if (length > packet->Remaining())
    throw CMyException(kPacketCheckBytesError);
  // A view into the packet's payload, not a copy. It is valid while the packet lives, which covers
  // PushChunk below.
  const std::span<const uint8_t> data = packet->payload().subspan(packet->read_position(), length);
  const std::optional<CPartnerLink::Request>& asked = link->request();
  // Only the one chunk asked of this link is taken, and the packet's file id must match the key's
  // file. An unrequested chunk leaves the link's own request in place.
  if (!asked || asked->key != key || file != key.file) {
    LOG(LS_WARNING) << "DROP UNREQUESTED CHUNK " << key.index << " FROM " << link->key();
    if (stats_ != nullptr)
      stats_->OnChunkRejected(key.file, ChunkRejection::kUnrequested);
    return;
  }
  // Cleared before verification so a refused chunk leaves no outstanding request.
  link->clear_request();
  if (const std::optional<ChunkRejection> why = ChunkFault(key, data)) {
    if (stats_ != nullptr)
      stats_->OnChunkRejected(key.file, *why);
    LOG(LS_WARNING) << "REFUSE CHUNK " << key.index << " FROM " << link->key() << " (" << length
                    << " bytes)";
    // A chunk that fails verification frees its requested mark for others, and the link that sent
    // it is removed.
    cache_->ClearRequested(key);
    RemoveLink(link->id());
    return;
  }
  if (CPartnerRecord* record = overlay_->FindPartner(key.file, link->id())) {
    ++record->chunks_received_in_period;
    ++record->chunks_received;
    record->bytes_received += length;
  }
  if (stats_ != nullptr)
    stats_->OnPartnerReceived(link->id(), length);
  LOG(LS_INFO) << "GET CHUNK " << key.index << " FROM " << link->key();
  // The id is kept so the link can be looked up again after the cache and announcement calls; a
  // new request goes out only if it still exists.
  const uint32_t link_id = link->id();
  if (cache_->PushChunk(Chunk{key, data.data(), length}))
    AnnounceHave(key, link_id); // only a stored chunk is passed on
  else
    cache_->ClearRequested(key);
  if (CPartnerLink* still = GetLink(link_id))
    ScheduleRequest(still);
}

void CPartnerLinkMgr::AnnounceHave(const ChunkKey& key, uint32_t from_link) {
  (void)from_link;
  // Only partner links whose bitmap does not show the index are told.
  for (uint32_t id : overlay_->PartnerLinks(key.file)) {
    CPartnerRecord* record = overlay_->FindPartner(key.file, id);
    CPartnerLink* link = GetLink(id);
    if (record != nullptr && link != nullptr && !record->bitmap.Get(key.index))
      link->SendHave(key);
  }
}

void CPartnerLinkMgr::OnChunkCancel(CPartnerLink* link, CMsgPacket* packet) {
  const ChunkKey key = packet->ReadChunkKey();
  // A cancel of this link's outstanding request clears the request and the cache mark. The
  // partner's bit goes to 0 in every case, so the chunk is not picked from it again before a new
  // HAVE.
  if (link->request() && link->request()->key == key) {
    link->clear_request();
    cache_->ClearRequested(key);
  }
  if (CPartnerRecord* record = overlay_->FindPartner(key.file, link->id()))
    record->bitmap.Set(key.index, false);
  ScheduleRequest(link);
}

void CPartnerLinkMgr::SendDeleteChunk(const ChunkKey& key) {
  // Tells every partner link of the file that this engine no longer holds the chunk.
  for (uint32_t id : overlay_->PartnerLinks(key.file)) {
    if (CPartnerLink* link = GetLink(id))
      link->SendDelete(key);
  }
}

void CPartnerLinkMgr::ScheduleRequest(CPartnerLink* link) {
  // At most one request per link: nothing happens while one is outstanding.
  if (link->request())
    return;
  std::optional<ChunkKey> best;
  uint16_t best_priority = ChunkPick::kNoPick;
  auto& files = link->joined_files();
  for (auto it = files.begin(); it != files.end();) {
    // Files the overlay no longer has are dropped from the joined set during the scan.
    if (!overlay_->HasFile(*it)) {
      it = files.erase(it);
      continue;
    }
    for (CSession* session : overlay_->SessionsOf(*it)) {
      const ChunkPick pick = session->PickChunkForPartner(link);
      // The lowest priority value wins, and kNoPick means the session has nothing for this link.
      // On a tie the first pick found stays. E.g. picks of 5, 3 and 3 keep the first 3.
      if (pick.priority != ChunkPick::kNoPick && (!best || pick.priority < best_priority)) {
        best = ChunkKey{*it, pick.index};
        best_priority = pick.priority;
      }
    }
    ++it;
  }
  if (!best)
    return;
  // OpenFile creates the entry when missing; the request goes out only if the entry says the chunk
  // still needs fetching.
  CacheFile* file = cache_->OpenFile(best->file);
  if (file == nullptr || !file->NeedsFetching(best->index))
    return;
  // The mark and deadline are set only after the send was queued, so a failed send leaves nothing
  // to expire.
  if (!link->SendChunkRequest(*best))
    return;
  file->MarkRequested(best->index);
  link->set_request({*best, Time() + static_cast<uint32_t>(kRequestMs)});
  LOG(LS_INFO) << "REQUEST " << best->index << " FROM " << link->key();
}

// ---- Joins and bitmaps ---------------------------------------------------------

bool CPartnerLinkMgr::MayAcceptJoin(CPartnerLink* link, const FileId& file,
                                    const PeerId& identity) {
  // Refuses a default-constructed identity and this engine's own. It also refuses a file the cache
  // lacks. A peer already a partner of the file is accepted again, while a new one is accepted
  // only while incoming partners number fewer than kMaxIncoming.
  if (identity == PeerId{} || identity == self_->identity())
    return false;
  if (link->identity() && *link->identity() != identity)
    return false; // one link is one peer
  if (cache_->FindFile(file) == nullptr)
    return false;
  CPartnerRecord* existing = overlay_->FindPartner(file, link->id());
  return existing != nullptr ||
         overlay_->CountPartners(file, CPartnerRecord::kIncoming) < kMaxIncoming;
}

void CPartnerLinkMgr::OnJoin(CPartnerLink* link, CMsgPacket* packet) {
  const FileId file = packet->ReadFileId();
  const PeerId identity = packet->ReadPeerId();
  const uint32_t ip = packet->ReadIPv4();
  const uint32_t port = packet->ReadUInt32();
  // A peer identity keeps only one link. If another link carries it, an old link already heard
  // from keeps the peer and this new link is removed; otherwise the silent old link gives way.
  const uint32_t other = FindLinkByIdentity(identity);
  if (other != 0 && other != link->id()) {
    CPartnerLink* old = GetLink(other);
    LOG(LS_INFO) << "OnJoinReq!!!!!!! " << old->key();
    if (old->heard_from()) {
      RemoveLink(link->id()); // the peer is linked already
      return;
    }
    RemoveLink(other);
  }
  if (!MayAcceptJoin(link, file, identity)) {
    link->Send(*BuildPeerJoinReject(file));
    return;
  }
  // The accept carries the file's bitmap, and a file the cache cannot describe is rejected
  // instead.
  PacketPtr accept = BuildPeerJoinAccept(file, self_->identity());
  if (!cache_->AppendBitmap(file, accept.get())) {
    link->Send(*BuildPeerJoinReject(file));
    return;
  }
  link->Send(*accept);
  // Identity and partner record are set only after the accept was sent.
  link->set_identity(identity);
  CPartnerRecord* record = overlay_->AddPartner(file, link->id(), CPartnerRecord::kIncoming);
  record->identity = identity;
  // The advertised port arrives as 32 bits, and the global address is recorded only when it fits
  // in 16.
  if (port <= 0xFFFF)
    record->address.global = SocketAddress(ip, static_cast<uint16_t>(port));
  link->joined_files().insert(file);
  link->set_joined();
}

void CPartnerLinkMgr::OnJoinAccept(CPartnerLink* link, CMsgPacket* packet) {
  // The data-link message goes out first, even when no partner record exists and the accept is
  // otherwise ignored.
  link->SendDataLink();
  const FileId file = packet->ReadFileId();
  CPartnerRecord* record = overlay_->FindPartner(file, link->id());
  if (record == nullptr)
    return;
  const PeerId identity = packet->ReadPeerId();
  const ChunkBitmap map = packet->ReadBufferMap();
  // An accept carrying this engine's identity means the link reaches this engine itself, so the
  // link is removed.
  if (identity == self_->identity()) {
    RemoveLink(link->id()); // we reached ourselves
    return;
  }
  record->identity = identity;
  ApplyBufferMap(record, map);
  // Only the first accept on a link starts requests; later accepts for other files only update
  // bitmaps.
  if (!link->joined()) {
    link->set_joined();
    ScheduleRequest(link);
  }
}

void CPartnerLinkMgr::ApplyBufferMap(CPartnerRecord* record, const ChunkBitmap& map) {
  CacheFile* file = cache_->FindFile(record->file);
  // A file whose meta we lack yet has one chunk: take the partner's count.
  if (file == nullptr || (file->chunk_count() > 1 && map.count() != file->chunk_count())) {
    LOG(LS_INFO) << "REFUSE BUFFER MAP of " << map.count() << " chunks";
    return;
  }
  record->bitmap = map;
}

void CPartnerLinkMgr::OnBufferMap(CPartnerLink* link, CMsgPacket* packet) {
  const FileId file = packet->ReadFileId();
  const ChunkBitmap map = packet->ReadBufferMap();
  // Bitmaps from a link that is no partner of the file are ignored.
  CPartnerRecord* record = overlay_->FindPartner(file, link->id());
  if (record == nullptr)
    return;
  ApplyBufferMap(record, map);
  ScheduleRequest(link);
}

void CPartnerLinkMgr::OnBit(CPartnerLink* link, CMsgPacket* packet, bool held) {
  const ChunkKey key = packet->ReadChunkKey();
  // A HAVE may open a new pick, so a request is scheduled; a DELETE only clears the bit.
  if (CPartnerRecord* record = overlay_->FindPartner(key.file, link->id())) {
    record->bitmap.Set(key.index, held);
    LOG(LS_VERBOSE) << (held ? "pBM have after has" : "pBM Delete after hasnot");
    if (held)
      ScheduleRequest(link);
  }
}

// ---- Once a second ---------------------------------------------------------------

void CPartnerLinkMgr::ExpireRequest(CPartnerLink* link, uint32_t now) {
  // Expires once now reaches the deadline, that is once TimeDiff is not negative. Clearing the
  // cache mark lets the chunk be asked of another link.
  if (!link->request() || TimeDiff(now, link->request()->deadline) < 0)
    return;
  LOG(LS_INFO) << "REQUEST " << link->request()->key.index << " FROM " << link->key()
               << " TIMED OUT";
  cache_->ClearRequested(link->request()->key);
  link->clear_request();
}

void CPartnerLinkMgr::Tick() {
  TickAt(Time());
}

void CPartnerLinkMgr::TickAt(uint32_t now) {
  VOD_DCHECK_RUN_ON(&checker_);
  // Ids are copied because RemoveLink erases from links_ during the loop.
  std::vector<uint32_t> ids;
  for (const auto& [id, link] : links_)
    ids.push_back(id);
  for (uint32_t id : ids) {
    CPartnerLink* link = GetLink(id);
    if (link == nullptr)
      continue;
    ExpireRequest(link, now);
    // Expiry runs first, so a link whose request just timed out asks for a new chunk in the same
    // tick.
    ScheduleRequest(link);
    // Sent only after more than kKeepAliveMs without a send. Every Send restamps the tick, so busy
    // links send none.
    if (TimeDiff(now, link->last_send()) > kKeepAliveMs)
      link->SendKeepAlive();
    // A link silent for kTimeoutMs or more is removed.
    if (TimeDiff(now, link->last_receive()) >= kTimeoutMs) {
      LOG(LS_INFO) << "The partnerlink timeout!!!!!!! " << link->key();
      RemoveLink(id);
    }
  }
}

} // namespace vod
