// One remote peer this engine exchanges chunks with, whatever number of files
// the two share: how to reach it (transport and address key, the key its
// transport files the connection under), which files are joined on it, and
// the chunk request outstanding on it.
//
// Engine thread only; owned by CPartnerLinkMgr.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "engine/wire/fileid.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class CPartnerTransport;

class CPartnerLink {
public:
  // A chunk asked of this peer, and when the asking gives up.
  struct Request {
    ChunkKey key;
    uint32_t deadline = 0;
  };

  // `transport_kind` is kLinkTransportTcp or kLinkTransportUdt; `transport`
  // (not owned) outlives the link. Both ticks start at `now`.
  CPartnerLink(uint32_t id, const CPeerAddrInfo& peer, std::string key, int transport_kind,
               CPartnerTransport* transport, uint32_t now);

  uint32_t id() const { return id_; }
  const std::string& key() const { return key_; }
  const CPeerAddrInfo& peer() const { return peer_; }
  int transport_kind() const { return transport_kind_; }
  // The transport moved the peer's connection to `key` (NAT_REPLY): the link
  // follows it; a link known only by its address takes the new one.
  void Rekey(const std::string& key, const SocketAddress& address);

  // Queues `packet` to the peer and stamps the send tick; false when the
  // transport dropped it. Does not take the packet.
  bool Send(const CMsgPacket& packet);
  bool SendJoin(const FileId& file, const PeerId& self, const CPeerAddrInfo& own);
  bool SendChunkRequest(const ChunkKey& key);
  bool SendCancel(const ChunkKey& key);
  bool SendHave(const ChunkKey& key);
  bool SendDelete(const ChunkKey& key);
  bool SendKeepAlive();
  bool SendDataLink();

  const std::optional<PeerId>& identity() const { return identity_; }
  void set_identity(const PeerId& id) { identity_ = id; }

  std::set<FileId>& joined_files() { return joined_files_; }
  bool joined() const { return joined_; }
  void set_joined() { joined_ = true; }

  const std::optional<Request>& request() const { return request_; }
  void set_request(const Request& r) { request_ = r; }
  void clear_request() { request_.reset(); }

  uint32_t last_send() const { return last_send_; }
  uint32_t last_receive() const { return last_receive_; }
  void StampReceive(uint32_t now) {
    last_receive_ = now;
    heard_from_ = true;
  }
  bool heard_from() const { return heard_from_; }
  bool data_link() const { return data_link_; }
  void set_data_link() { data_link_ = true; }
  bool removed() const { return removed_; }
  void set_removed() { removed_ = true; }
  // Chunk requests served since the inbound queue was last drained.
  uint32_t served_in_batch = 0;
  // A chunk the partner asked for that waits for the upload limit.
  std::optional<ChunkKey> deferred_serve;

private:
  uint32_t id_;
  CPeerAddrInfo peer_;
  std::string key_;
  int transport_kind_;
  CPartnerTransport* transport_;
  // Created for an address alone (an incoming join): its record is that
  // address.
  bool address_only_;
  std::optional<PeerId> identity_;
  std::set<FileId> joined_files_;
  std::optional<Request> request_;
  bool joined_ = false;
  uint32_t last_send_;
  uint32_t last_receive_;
  bool heard_from_ = false;
  bool data_link_ = false;
  bool removed_ = false;
};

} // namespace vod
