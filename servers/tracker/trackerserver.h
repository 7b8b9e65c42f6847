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
// what it claims. The identity the tracker assigns (in every TRK_PEER_LIST)
// is the AddressCookie of that sender, and a report or request is taken only
// when its identity verifies for its source: it proves the sender received
// our earlier answer there. Anything else (a new peer, a moved NAT mapping, a
// forged source) registers and refreshes nothing and gets a TRK_PEER_LIST
// without candidates carrying the identity to use (for a report, with a zero
// FileId), which is no bigger than what it answers. So a forged source can
// neither register nor be sent more than it sent. A peer list goes with
// candidates only to a proven sender that has registered (a report), and
// TRK_ADDRESS only after a proven report or request. An identity thereby
// belongs to one address; the index still refuses an identity live at
// another address, and removals and leaves count only from its own address.
// Relays go only between two live peers (the requester and the partner both
// registered here), so the tracker cannot be used to send datagrams to
// arbitrary hosts.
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
#include <optional>
#include <span>

#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"
#include "servers/tracker/addresscookie.h"
#include "servers/tracker/peerindex.h"

namespace vod::servers {

struct TrackerOptions {
  // Candidates per TRK_PEER_LIST.
  size_t max_peers = 20;
  IndexTimeouts timeouts;
  // The (31-bit) socket ID stamped into the raw header of what it sends.
  uint32_t socket_id = 1;
  // The key of the identities it assigns; none: a random one for this
  // tracker alone (trackers sharing an index need one key).
  std::optional<AddressCookie::Key> cookie_key;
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
  uint64_t trimmed_lists = 0; // lists without candidates to unproven or unregistered senders
  uint64_t unproven = 0;      // reports and requests whose identity is not their source's
};

class TrackerServer {
public:
  using Sender = std::function<void(std::span<const uint8_t> datagram, const SocketAddress& to)>;
  using Clock = std::function<int64_t()>;

  // `index` is owned. `clock` gives the time in ms (wall clock by default).
  // Without a key in `options` it draws one (aborts if the system has no
  // random source).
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
  // Writes a report (global address = the sender) and answers it; an
  // unproven one is only answered.
  void Register(PeerRecord record, std::vector<FileId> files, const SocketAddress& from);
  // True when `id` is the identity assigned at `from`; otherwise answers
  // with the list without candidates for `file` that carries it (and counts
  // the datagram).
  bool Proven(const PeerRecord& record, const FileId& file, const SocketAddress& from);
  // TRK_PEER_LIST for `file` to `from`: the requester as the tracker sees it
  // (`self`), then `candidates` (none: a trimmed list).
  void SendPeerList(const FileId& file, const PeerRecord& self,
                    const std::vector<PeerRecord>* candidates, const SocketAddress& from);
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
  AddressCookie cookie_;
  TrackerStats stats_;
};

} // namespace vod::servers
