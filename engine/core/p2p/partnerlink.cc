/*
 * Implements one partner link: the constructor decides whether the link is known only by its
 * address, Rekey follows a transport's new key, and each Send variant builds one peer message and
 * passes it through Send, which stamps the send tick and hands the packet to the transport.
 */
#include "engine/core/p2p/partnerlink.h"

#include "engine/core/p2p/partnertransport.h"
#include "engine/platform/ticks.h"
#include "engine/wire/msgbuilders.h"

namespace vod {

CPartnerLink::CPartnerLink(uint32_t id, const CPeerAddrInfo& peer, std::string key,
                           int transport_kind, CPartnerTransport* transport, uint32_t now)
    : id_(id), peer_(peer), key_(std::move(key)), transport_kind_(transport_kind),
      transport_(transport),
      address_only_(peer.local == peer.global && peer.proxy.ip() == 0 && !peer.upnp_mapped),
      last_send_(now), last_receive_(now) {}

void CPartnerLink::Rekey(const std::string& key, const SocketAddress& address) {
  key_ = key;
  // Only an address-only link rewrites its addresses; any other link keeps its full record and
  // changes only its key.
  if (address_only_) {
    peer_.local = address;
    peer_.global = address;
  }
}

bool CPartnerLink::Send(const CMsgPacket& packet) {
  // The tick is stamped before the send and whatever its outcome, even with no transport, so
  // keep-alives restart on any attempt.
  last_send_ = Time();
  return transport_ != nullptr && transport_->Send(transport_kind_, packet, peer_);
}

bool CPartnerLink::SendJoin(const FileId& file, const PeerId& self, const CPeerAddrInfo& own) {
  return Send(*BuildPeerJoin(file, self, own.global.ip(), own.global.port()));
}

bool CPartnerLink::SendChunkRequest(const ChunkKey& key) {
  return Send(*BuildPeerChunkRequest(key));
}

bool CPartnerLink::SendCancel(const ChunkKey& key) {
  return Send(*BuildPeerChunkCancel(key));
}

bool CPartnerLink::SendHave(const ChunkKey& key) {
  return Send(*BuildPeerHaveChunk(key));
}

bool CPartnerLink::SendDelete(const ChunkKey& key) {
  return Send(*BuildPeerDeleteChunk(key));
}

bool CPartnerLink::SendKeepAlive() {
  return Send(*BuildPeerKeepAlive());
}

bool CPartnerLink::SendDataLink() {
  return Send(*BuildPeerDataLink());
}

} // namespace vod
