// The tracker's protocol: what it does with each datagram. Every datagram,
// in and out, is a raw datagram (16-byte header of type 77 with a negative
// destination socket ID) followed by one message packet.
//
//   TRK_FILE_LIST, TRK_FILE_ADD, TRK_STATUS   refresh the peer (and its files)
//   TRK_PEER_REQUEST    refresh the peer, answer TRK_PEER_LIST
//   TRK_FILE_REMOVE, TRK_LEAVE                forget a file / the peer
//   NAT_NOTIFY          relayed to the named partner as NAT_PUNCH
//   NAT_CONNECT_REQUEST relayed to the named partner as NAT_CONNECT
// After a refresh the peer is told TRK_ADDRESS (its address as seen here)
// when it was not known, moved, or claims another global address.
//
// Trust: the peer's global address is always the UDP sender seen here, never
// what it claims. An identity belongs to the address that registered it
// until it times out or leaves from there: reports and requests naming it
// from elsewhere are refused, and so are removals. Relays go only between two live peers (the
// requester and the partner both registered here), so the tracker cannot be
// used to send datagrams to arbitrary hosts. Malformed datagrams are counted
// and dropped.
//
// One thread (the server loop). Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"
#include "servers/tracker/peerindex.h"

namespace vod::servers {

struct TrackerOptions {
  // Candidates per TRK_PEER_LIST.
  size_t max_peers = 20;
  IndexTimeouts timeouts;
  // The (31-bit) socket ID stamped into the raw header of what it sends.
  uint32_t socket_id = 1;
};

// The most candidates one TRK_PEER_LIST can carry in one datagram.
inline constexpr size_t kMaxPeerListEntries = 1000;
// Longest channel path accepted in a report.
inline constexpr size_t kMaxChannelPathBytes = 1024;

struct TrackerStats {
  uint64_t handled = 0;
  uint64_t dropped = 0; // malformed, unknown, or refused
  uint64_t peer_lists = 0;
  uint64_t addresses = 0;
  uint64_t relays = 0;
};

class TrackerServer {
public:
  using Sender = std::function<void(std::span<const uint8_t> datagram, const SocketAddress& to)>;
  using Clock = std::function<int64_t()>;

  // `index` is owned. `clock` gives the time in ms (wall clock by default).
  TrackerServer(std::unique_ptr<PeerIndex> index, TrackerOptions options, Sender sender,
                Clock clock = nullptr);
  ~TrackerServer();
  TrackerServer(const TrackerServer&) = delete;
  TrackerServer& operator=(const TrackerServer&) = delete;

  // Handles one datagram from `from`.
  void OnDatagram(std::span<const uint8_t> datagram, const SocketAddress& from);
  // Drops expired entries (call about once a second).
  void Expire();

  const TrackerStats& stats() const { return stats_; }
  PeerIndex* index() { return index_.get(); }

  // Milliseconds of the wall clock.
  static int64_t WallClockMs();

private:
  // Each reads one message; a short payload throws CMyException.
  void OnFileList(CMsgPacket* packet, const SocketAddress& from);
  void OnFileAdd(CMsgPacket* packet, const SocketAddress& from);
  void OnFileRemove(CMsgPacket* packet, const SocketAddress& from);
  void OnPeerRequest(CMsgPacket* packet, const SocketAddress& from);
  void OnLeave(CMsgPacket* packet, const SocketAddress& from);
  void OnStatus(CMsgPacket* packet, const SocketAddress& from);
  void OnNatNotify(CMsgPacket* packet, const SocketAddress& from);
  void OnNatConnectRequest(CMsgPacket* packet, const SocketAddress& from);
  // Reads an identity and an address record.
  PeerRecord ReadPeer(CMsgPacket* packet);
  // TRK_ADDRESS when the refresh shows the peer new, moved or mistaken.
  void MaybeTellAddress(const TouchResult& touch, const CPeerAddrInfo& claimed,
                        const SocketAddress& from);
  // True (counted as dropped) when `id` is live at another address than
  // `from`.
  bool BoundElsewhere(const PeerId& id, const SocketAddress& from);
  // True when both the requester and the partner at `partner` are live.
  bool CanRelay(const SocketAddress& from, const SocketAddress& partner);
  void Send(const CMsgPacket& packet, const SocketAddress& to);

  std::unique_ptr<PeerIndex> index_;
  TrackerOptions options_;
  Sender sender_;
  Clock clock_;
  TrackerStats stats_;
};

} // namespace vod::servers
