// The tracker's protocol: what it does with each datagram. Every datagram,
// in and out, is a raw datagram (16-byte header of type 77 with a negative
// destination socket ID) followed by one message packet.
//
//   TRK_FILE_LIST, TRK_FILE_ADD, TRK_STATUS   refresh the peer (and its files)
//   TRK_PEER_REQUEST    refresh the peer, answer TRK_PEER_LIST (candidates
//                       only to a registered peer, see below)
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
// used to send datagrams to arbitrary hosts. A peer list goes with
// candidates only to an address that has registered (a report, not the
// request itself); an unknown address gets the list without candidates,
// which is no bigger than its request, and no TRK_ADDRESS. So a request with
// a forged source cannot make the tracker send more than it received.
// Malformed datagrams are counted and dropped.
//
// The index answers in order but may answer later (Redis answers a whole
// batch at once): Flush after each batch of datagrams. While the index is
// unreachable the tracker answers what it can (the peer's observed address,
// a list without candidates) and relays nothing.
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
  uint64_t trimmed_lists = 0; // lists without candidates to unknown addresses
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
  // Completes what the index has queued: call after each batch of datagrams.
  void Flush();
  // Hands the batch to the index and completes the one before it (the
  // index may keep one batch in flight): call after a batch when more
  // datagrams are waiting, and Flush when none are.
  void Pump();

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
  // Writes a report (global address = the sender) and answers it.
  void Register(PeerRecord record, std::vector<FileId> files, const SocketAddress& from);
  // TRK_ADDRESS when the refresh shows the peer new, moved or mistaken;
  // counts the datagram handled or dropped.
  void AfterTouch(const TouchResult& touch, const CPeerAddrInfo& claimed,
                  const SocketAddress& from);
  // Relays `packet` to `partner` when both it and `from` are live here.
  void Relay(PacketPtr packet, const SocketAddress& from, const SocketAddress& partner);
  // Counts one datagram as handled or dropped.
  void Count(bool handled) { ++(handled ? stats_.handled : stats_.dropped); }
  void Send(const CMsgPacket& packet, const SocketAddress& to);

  std::unique_ptr<PeerIndex> index_;
  TrackerOptions options_;
  Sender sender_;
  Clock clock_;
  TrackerStats stats_;
};

} // namespace vod::servers
