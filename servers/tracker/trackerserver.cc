#include "servers/tracker/trackerserver.h"

#include <chrono>
#include <vector>

#include "engine/base/logging.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/rawdatagram.h"

namespace vod::servers {
namespace {

bool SameEndpoint(const SocketAddress& a, const SocketAddress& b) {
  return a.ip() == b.ip() && a.port() == b.port();
}

} // namespace

TrackerServer::TrackerServer(std::unique_ptr<PeerIndex> index, TrackerOptions options,
                             Sender sender, Clock clock)
    : index_(std::move(index)), options_(options), sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : Clock(&TrackerServer::WallClockMs)) {
  if (options_.max_peers > kMaxPeerListEntries)
    options_.max_peers = kMaxPeerListEntries;
}

TrackerServer::~TrackerServer() = default;

int64_t TrackerServer::WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TrackerServer::Expire() {
  index_->Expire(clock_());
}

void TrackerServer::OnDatagram(std::span<const uint8_t> datagram, const SocketAddress& from) {
  PacketPtr packet = ParsePacket(RawPayload(datagram));
  if (packet == nullptr || from.ip() == 0 || from.port() == 0) {
    ++stats_.dropped;
    return;
  }
  const uint16_t protocol = packet->protocol();
  const uint8_t type = packet->type();
  const uint64_t dropped_before = stats_.dropped;
  try {
    if (protocol == kProtoTracker && type == TRK_FILE_LIST)
      OnFileList(packet.get(), from);
    else if (protocol == kProtoTracker && type == TRK_FILE_ADD)
      OnFileAdd(packet.get(), from);
    else if (protocol == kProtoTracker && type == TRK_FILE_REMOVE)
      OnFileRemove(packet.get(), from);
    else if (protocol == kProtoTracker && type == TRK_PEER_REQUEST)
      OnPeerRequest(packet.get(), from);
    else if (protocol == kProtoTracker && type == TRK_LEAVE)
      OnLeave(packet.get(), from);
    else if (protocol == kProtoTracker && type == TRK_STATUS)
      OnStatus(packet.get(), from);
    else if (protocol == kProtoNat && type == NAT_NOTIFY)
      OnNatNotify(packet.get(), from);
    else if (protocol == kProtoNat && type == NAT_CONNECT_REQUEST)
      OnNatConnectRequest(packet.get(), from);
    else
      ++stats_.dropped;
  } catch (const CMyException&) {
    LOG(LS_WARNING) << "malformed " << protocol << "/" << static_cast<int>(type) << " from "
                    << EndpointText(from);
    ++stats_.dropped;
  }
  if (stats_.dropped == dropped_before)
    ++stats_.handled;
}

PeerRecord TrackerServer::ReadPeer(CMsgPacket* packet) {
  PeerRecord record;
  record.id = packet->ReadPeerId();
  record.info = packet->ReadPeerAddrInfo();
  return record;
}

void TrackerServer::MaybeTellAddress(const TouchResult& touch, const CPeerAddrInfo& claimed,
                                     const SocketAddress& from) {
  if (touch.refused) {
    ++stats_.dropped; // the tables are full
    return;
  }
  if (touch.was_live && SameEndpoint(touch.previous, from) && SameEndpoint(claimed.global, from))
    return;
  PacketPtr address = CreatePacket(kProtoTracker, TRK_ADDRESS);
  address->WriteIPv4(from.ip());
  address->WriteUInt16(from.port());
  Send(*address, from);
  ++stats_.addresses;
}

void TrackerServer::OnFileList(CMsgPacket* packet, const SocketAddress& from) {
  PeerRecord record = ReadPeer(packet);
  packet->ReadUInt32(); // traffic rate
  packet->ReadUInt32(); // partner links
  packet->ReadUInt8();  // fixed mark
  const uint32_t n = packet->ReadUInt32();
  if (n > kTrkFileListMaxFiles) {
    ++stats_.dropped;
    return;
  }
  std::vector<FileId> files;
  for (uint32_t i = 0; i < n; ++i) {
    files.push_back(packet->ReadFileId());
    if (packet->ReadCString().size() > kMaxChannelPathBytes) {
      ++stats_.dropped;
      return;
    }
    packet->ReadUInt32(); // channel id
    packet->ReadUInt8();  // in use
  }
  if (BoundElsewhere(record.id, from))
    return;
  const CPeerAddrInfo claimed = record.info;
  record.info.global = from;
  MaybeTellAddress(index_->Report(record, files, clock_()), claimed, from);
}

void TrackerServer::OnFileAdd(CMsgPacket* packet, const SocketAddress& from) {
  const FileId file = packet->ReadFileId();
  PeerRecord record = ReadPeer(packet);
  packet->ReadUInt8(); // fixed mark
  if (packet->ReadCString().size() > kMaxChannelPathBytes) {
    ++stats_.dropped;
    return;
  }
  packet->ReadUInt32(); // channel id
  packet->ReadUInt8();  // flag
  if (BoundElsewhere(record.id, from))
    return;
  const CPeerAddrInfo claimed = record.info;
  record.info.global = from;
  MaybeTellAddress(index_->Report(record, std::span<const FileId>(&file, 1), clock_()), claimed,
                   from);
}

void TrackerServer::OnStatus(CMsgPacket* packet, const SocketAddress& from) {
  PeerRecord record = ReadPeer(packet);
  packet->ReadUInt32(); // traffic rate
  packet->ReadUInt32(); // partner links
  packet->ReadUInt8();  // fixed mark
  packet->ReadUInt32(); // bytes received
  packet->ReadUInt32(); // bytes sent
  if (BoundElsewhere(record.id, from))
    return;
  const CPeerAddrInfo claimed = record.info;
  record.info.global = from;
  MaybeTellAddress(index_->Report(record, {}, clock_()), claimed, from);
}

void TrackerServer::OnFileRemove(CMsgPacket* packet, const SocketAddress& from) {
  const FileId file = packet->ReadFileId();
  const int64_t now = clock_();
  std::optional<PeerId> id;
  if (packet->Remaining() >= 16) {
    const PeerId named = packet->ReadPeerId();
    if (auto record = index_->FindPeer(named, now);
        record && SameEndpoint(record->info.global, from))
      id = named;
  } else {
    id = index_->FindByAddress(from, now);
  }
  if (!id) {
    ++stats_.dropped; // not a live peer speaking for itself
    return;
  }
  index_->RemoveFile(*id, file);
}

void TrackerServer::OnLeave(CMsgPacket* packet, const SocketAddress& from) {
  const PeerId id = packet->ReadPeerId();
  auto record = index_->FindPeer(id, clock_());
  if (!record || !SameEndpoint(record->info.global, from)) {
    ++stats_.dropped;
    return;
  }
  index_->RemovePeer(id);
}

void TrackerServer::OnPeerRequest(CMsgPacket* packet, const SocketAddress& from) {
  const FileId file = packet->ReadFileId();
  PeerRecord record = ReadPeer(packet);
  if (BoundElsewhere(record.id, from))
    return;
  const CPeerAddrInfo claimed = record.info;
  record.info.global = from;
  std::vector<PeerRecord> candidates;
  const TouchResult touch =
      index_->Request(record, file, options_.max_peers, clock_(), &candidates);
  MaybeTellAddress(touch, claimed, from);
  if (touch.refused)
    return;
  PacketPtr list = CreatePacket(kProtoTracker, TRK_PEER_LIST);
  list->WriteFileId(file);
  list->WritePeerId(record.id);
  list->WritePeerAddrInfo(record.info);
  for (const PeerRecord& c : candidates) {
    list->WritePeerId(c.id);
    list->WritePeerAddrInfo(c.info);
  }
  Send(*list, from);
  ++stats_.peer_lists;
}

bool TrackerServer::BoundElsewhere(const PeerId& id, const SocketAddress& from) {
  auto record = index_->FindPeer(id, clock_());
  if (!record || SameEndpoint(record->info.global, from))
    return false;
  LOG(LS_INFO) << "report from " << EndpointText(from) << " refused: its identity is live at "
               << EndpointText(record->info.global);
  ++stats_.dropped;
  return true;
}

bool TrackerServer::CanRelay(const SocketAddress& from, const SocketAddress& partner) {
  const int64_t now = clock_();
  if (!index_->FindByAddress(from, now) || !index_->FindByAddress(partner, now)) {
    LOG(LS_INFO) << "relay from " << EndpointText(from) << " to " << EndpointText(partner)
                 << " refused: not both registered here";
    ++stats_.dropped;
    return false;
  }
  return true;
}

void TrackerServer::OnNatNotify(CMsgPacket* packet, const SocketAddress& from) {
  const uint32_t ip = packet->ReadIPv4();
  const uint16_t port = packet->ReadUInt16();
  const SocketAddress partner(ip, port);
  if (!CanRelay(from, partner))
    return;
  PacketPtr punch = CreatePacket(kProtoNat, NAT_PUNCH);
  punch->WriteIPv4(from.ip());
  punch->WriteUInt16(from.port());
  Send(*punch, partner);
  ++stats_.relays;
}

void TrackerServer::OnNatConnectRequest(CMsgPacket* packet, const SocketAddress& from) {
  const uint32_t ip = packet->ReadIPv4();
  const uint16_t port = packet->ReadUInt16();
  CPeerAddrInfo requester = packet->ReadPeerAddrInfo();
  const SocketAddress partner(ip, port);
  if (!CanRelay(from, partner))
    return;
  requester.global = from;
  PacketPtr order = CreatePacket(kProtoNat, NAT_CONNECT);
  order->WritePeerAddrInfo(requester);
  Send(*order, partner);
  ++stats_.relays;
}

void TrackerServer::Send(const CMsgPacket& packet, const SocketAddress& to) {
  std::vector<uint8_t> bytes(kRawHeaderBytes);
  WriteRawHeader(bytes.data(), options_.socket_id);
  packet.Serialize(&bytes);
  sender_(bytes, to);
}

} // namespace vod::servers
