/*
 * Turns each outgoing message into a pooled packet by taking a fresh packet of the message's
 * protocol and type and appending the payload fields in wire order. Local helpers write the
 * prefixes that several messages share: a file id, a chunk key or the tracker report head. The
 * returned PacketPtr holds the packet's only reference, so the packet goes back to the pool when
 * the caller drops it.
 */
#include "engine/wire/msgbuilders.h"

#include <algorithm>

#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"

namespace vod {

namespace {

// The 20-byte prefix of the chunk-level peer messages: 16 file id bytes, then the little-endian
// chunk index.
PacketPtr WithChunkKey(uint8_t type, const ChunkKey& key) {
  PacketPtr p = CreatePacket(kProtoPeer, type);
  p->WriteChunkKey(key);
  return p;
}

// Starts a peer message whose payload opens with the 16 file id bytes; callers append the rest.
PacketPtr WithFileId(uint8_t type, const FileId& file) {
  PacketPtr p = CreatePacket(kProtoPeer, type);
  p->WriteFileId(file);
  return p;
}

// Identity, own record, rate, partner links and the fixed byte: the common
// head of TRK_FILE_LIST and TRK_STATUS.
void WriteReportHead(CMsgPacket* p, const PeerId& peer, const CPeerAddrInfo& own,
                     const TrkTraffic& traffic) {
  // The field order here is the wire layout of both TRK_FILE_LIST and TRK_STATUS, so changing it
  // changes both messages at once.
  p->WritePeerId(peer);
  p->WritePeerAddrInfo(own);
  p->WriteUInt32(traffic.rate);
  p->WriteUInt32(traffic.partner_links);
  p->WriteUInt8(kTrackerReportMark);
}

} // namespace

// An 8-byte payload: the DNS IPv4 address as a u32, then the channel id.
PacketPtr BuildSchedRequest(uint32_t dns_ip, uint32_t channel_id) {
  PacketPtr p = CreatePacket(kProtoSchedule, SCHED_REQUEST);
  p->WriteIPv4(dns_ip);
  p->WriteUInt32(channel_id);
  return p;
}

PacketPtr BuildTrkFileList(const PeerId& peer, const CPeerAddrInfo& own, const TrkTraffic& traffic,
                           std::span<const TrkFileEntry> files, bool last) {
  PacketPtr p = CreatePacket(kProtoTracker, TRK_FILE_LIST);
  WriteReportHead(p.get(), peer, own, traffic);
  // Entries past kTrkFileListMaxFiles are dropped, not carried over: with 14 files the count field
  // says 10, and the caller must send the other 4 in a further message of the series.
  const size_t n = std::min<size_t>(files.size(), kTrkFileListMaxFiles);
  p->WriteUInt32(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    // Per entry: 16 id bytes, the path and its NUL, the u32 channel id and a 0/1 in-use byte; a
    // 5-character path makes 27 bytes.
    p->WriteFileId(files[i].file);
    p->WriteCString(files[i].path);
    p->WriteUInt32(files[i].channel_id);
    p->WriteUInt8(files[i].in_use ? 1 : 0);
  }
  // Only the closing message of a series carries the received and sent deltas, so each report
  // counts them once.
  if (last) {
    p->WriteUInt32(traffic.received);
    p->WriteUInt32(traffic.sent);
  }
  return p;
}

PacketPtr BuildTrkFileAdd(const FileId& file, const PeerId& peer, const CPeerAddrInfo& own,
                          std::string_view path, uint32_t channel_id, uint8_t flag) {
  PacketPtr p = CreatePacket(kProtoTracker, TRK_FILE_ADD);
  p->WriteFileId(file);
  p->WritePeerId(peer);
  p->WritePeerAddrInfo(own);
  p->WriteUInt8(kTrackerReportMark);
  p->WriteCString(path);
  p->WriteUInt32(channel_id);
  p->WriteUInt8(flag);
  return p;
}

PacketPtr BuildTrkFileRemove(const FileId& file, const std::optional<PeerId>& peer) {
  PacketPtr p = CreatePacket(kProtoTracker, TRK_FILE_REMOVE);
  p->WriteFileId(file);
  // Without a peer the payload is just the 16 file id bytes; with one it is 32.
  if (peer)
    p->WritePeerId(*peer);
  return p;
}

PacketPtr BuildTrkPeerRequest(const FileId& file, const PeerId& peer, const CPeerAddrInfo& own) {
  PacketPtr p = CreatePacket(kProtoTracker, TRK_PEER_REQUEST);
  p->WriteFileId(file);
  p->WritePeerId(peer);
  p->WritePeerAddrInfo(own);
  return p;
}

PacketPtr BuildTrkLeave(const PeerId& peer) {
  PacketPtr p = CreatePacket(kProtoTracker, TRK_LEAVE);
  p->WritePeerId(peer);
  return p;
}

PacketPtr BuildTrkStatus(const PeerId& peer, const CPeerAddrInfo& own, const TrkTraffic& traffic) {
  PacketPtr p = CreatePacket(kProtoTracker, TRK_STATUS);
  WriteReportHead(p.get(), peer, own, traffic);
  // Unlike TRK_FILE_LIST, the status report always ends with both deltas.
  p->WriteUInt32(traffic.received);
  p->WriteUInt32(traffic.sent);
  return p;
}

PacketPtr BuildNatNotify(uint32_t partner_global_ip, uint16_t partner_global_port) {
  PacketPtr p = CreatePacket(kProtoNat, NAT_NOTIFY);
  p->WriteIPv4(partner_global_ip);
  p->WriteUInt16(partner_global_port);
  return p;
}

PacketPtr BuildNatReply(const CPeerAddrInfo* own) {
  PacketPtr p = CreatePacket(kProtoNat, NAT_REPLY);
  // A null record leaves the payload empty, so the serialized packet is just the 7-byte header.
  if (own != nullptr)
    p->WritePeerAddrInfo(*own);
  return p;
}

PacketPtr BuildNatConnectRequest(uint32_t partner_global_ip, uint16_t partner_global_port,
                                 const CPeerAddrInfo& own) {
  PacketPtr p = CreatePacket(kProtoNat, NAT_CONNECT_REQUEST);
  p->WriteIPv4(partner_global_ip);
  p->WriteUInt16(partner_global_port);
  p->WritePeerAddrInfo(own);
  return p;
}

PacketPtr BuildPeerChunkRequest(const ChunkKey& key) {
  return WithChunkKey(PEER_CHUNK_REQUEST, key);
}

PacketPtr BuildPeerChunkData(const ChunkKey& key, std::span<const uint8_t> data) {
  PacketPtr p = CreatePacket(kProtoPeer, PEER_CHUNK_DATA);
  // The file id goes out twice, alone and then again at the start of the chunk key, so the data
  // length field sits at payload offset 36.
  p->WriteFileId(key.file);
  p->WriteChunkKey(key);
  p->WriteUInt32(static_cast<uint32_t>(data.size()));
  p->WriteBytes(data);
  return p;
}

PacketPtr BuildPeerChunkCancel(const ChunkKey& key) {
  return WithChunkKey(PEER_CHUNK_CANCEL, key);
}

PacketPtr BuildPeerJoin(const FileId& file, const PeerId& peer, uint32_t global_ip,
                        uint16_t global_port) {
  // Payload: file id, peer id, IPv4, then the 4-byte port, 40 bytes in all.
  PacketPtr p = WithFileId(PEER_JOIN, file);
  p->WritePeerId(peer);
  p->WriteIPv4(global_ip);
  p->WriteUInt32(global_port); // this one message carries the port as 32 bits
  return p;
}

PacketPtr BuildPeerJoinAccept(const FileId& file, const PeerId& peer) {
  PacketPtr p = WithFileId(PEER_JOIN_ACCEPT, file);
  p->WritePeerId(peer);
  return p;
}

PacketPtr BuildPeerJoinReject(const FileId& file) {
  return WithFileId(PEER_JOIN_REJECT, file);
}

PacketPtr BuildPeerBufferMap(const FileId& file) {
  return WithFileId(PEER_BUFFER_MAP, file);
}

PacketPtr BuildPeerHaveChunk(const ChunkKey& key) {
  return WithChunkKey(PEER_HAVE_CHUNK, key);
}

// Header-only messages: the payload is empty and the packet is 7 bytes on the wire.
PacketPtr BuildPeerKeepAlive() {
  return CreatePacket(kProtoPeer, PEER_KEEPALIVE);
}

PacketPtr BuildPeerDataLink() {
  return CreatePacket(kProtoPeer, PEER_DATA_LINK);
}

PacketPtr BuildPeerDataLinkOk() {
  return CreatePacket(kProtoPeer, PEER_DATA_LINK_OK);
}

PacketPtr BuildPeerGossip(const FileId& file, const PeerId& origin, uint8_t ttl, uint8_t hops,
                          uint32_t origin_send_tick, const CPeerAddrInfo& origin_address) {
  // After the file id come the origin peer id, ttl, hops, the origin's send tick and its address
  // record, in that order.
  PacketPtr p = WithFileId(PEER_GOSSIP, file);
  p->WritePeerId(origin);
  p->WriteUInt8(ttl);
  p->WriteUInt8(hops);
  p->WriteUInt32(origin_send_tick);
  p->WritePeerAddrInfo(origin_address);
  return p;
}

PacketPtr BuildPeerDeleteChunk(const ChunkKey& key) {
  return WithChunkKey(PEER_DELETE_CHUNK, key);
}

PacketPtr BuildTcpHello(const CPeerAddrInfo& own) {
  PacketPtr p = CreatePacket(kProtoTcp, TCP_HELLO);
  p->WritePeerAddrInfo(own);
  return p;
}

} // namespace vod
