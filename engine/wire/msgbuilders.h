// Builders of every message packet the engine sends, one per message type,
// so that each payload layout is written in exactly one place. Each returns a
// new pooled packet that the caller sends and then drops.
//
// PEER_JOIN_ACCEPT and PEER_BUFFER_MAP are built without their buffer map:
// the cache appends it (CacheManager::AppendBitmap) or the caller writes one.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/wire/fileid.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

// One file of a TRK_FILE_LIST.
struct TrkFileEntry {
  FileId file;
  std::string path;
  uint32_t channel_id = 0;
  bool in_use = false;
};

// What the tracker reports say about this peer's traffic.
struct TrkTraffic {
  uint32_t rate = 0;          // bytes per second over the last period
  uint32_t partner_links = 0; // links of the partner link manager
  uint32_t received = 0;      // low 32 bits of the received delta
  uint32_t sent = 0;          // low 32 bits of the sent delta
};

PacketPtr BuildSchedRequest(uint32_t dns_ip, uint32_t channel_id);

// At most kTrkFileListMaxFiles entries (the rest is ignored); the traffic
// deltas go only into the last message of a series (`last`).
PacketPtr BuildTrkFileList(const PeerId& peer, const CPeerAddrInfo& own, const TrkTraffic& traffic,
                           std::span<const TrkFileEntry> files, bool last);
PacketPtr BuildTrkFileAdd(const FileId& file, const PeerId& peer, const CPeerAddrInfo& own,
                          std::string_view path, uint32_t channel_id, uint8_t flag);
// With the peer identity after an eviction, without after the last chunk of
// a file was deleted.
PacketPtr BuildTrkFileRemove(const FileId& file, const std::optional<PeerId>& peer);
PacketPtr BuildTrkPeerRequest(const FileId& file, const PeerId& peer, const CPeerAddrInfo& own);
PacketPtr BuildTrkLeave(const PeerId& peer);
PacketPtr BuildTrkStatus(const PeerId& peer, const CPeerAddrInfo& own, const TrkTraffic& traffic);

PacketPtr BuildNatNotify(uint32_t partner_global_ip, uint16_t partner_global_port);
// With the own record over UDT; empty (none) as the TCP answer to NAT_CONNECT.
PacketPtr BuildNatReply(const CPeerAddrInfo* own);
PacketPtr BuildNatConnectRequest(uint32_t partner_global_ip, uint16_t partner_global_port,
                                 const CPeerAddrInfo& own);

PacketPtr BuildPeerChunkRequest(const ChunkKey& key);
PacketPtr BuildPeerChunkData(const ChunkKey& key, std::span<const uint8_t> data);
PacketPtr BuildPeerChunkCancel(const ChunkKey& key);
PacketPtr BuildPeerJoin(const FileId& file, const PeerId& peer, uint32_t global_ip,
                        uint16_t global_port);
PacketPtr BuildPeerJoinAccept(const FileId& file, const PeerId& peer);
PacketPtr BuildPeerJoinReject(const FileId& file);
PacketPtr BuildPeerBufferMap(const FileId& file);
PacketPtr BuildPeerHaveChunk(const ChunkKey& key);
PacketPtr BuildPeerKeepAlive();
PacketPtr BuildPeerDataLink();
PacketPtr BuildPeerDataLinkOk();
PacketPtr BuildPeerGossip(const FileId& file, const PeerId& origin, uint8_t ttl, uint8_t hops,
                          uint32_t origin_send_tick, const CPeerAddrInfo& origin_address);
PacketPtr BuildPeerDeleteChunk(const ChunkKey& key);

PacketPtr BuildTcpHello(const CPeerAddrInfo& own);

} // namespace vod
