/*
 * Turns each received tracker or NAT datagram into one index operation and answers it from that
 * operation's callback. OnDatagram parses and dispatches by protocol and type; each handler reads
 * its fields, checks the claimed identity against the address cookie, puts the observed sender in
 * place of the claimed global address, and queues the operation with a callback. The callback
 * counts the datagram and sends any reply through sender_. Callbacks run when the index answers,
 * on Flush or Pump, which is why they capture this and why the destructor flushes first.
 */
#include "servers/tracker/trackerserver.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "engine/base/logging.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/rawdatagram.h"
#include "servers/tracker/cookiekey.h"

namespace vod::servers {
namespace {

// Compares address and port only.
bool SameEndpoint(const SocketAddress& a, const SocketAddress& b) {
  return a.ip() == b.ip() && a.port() == b.port();
}

// A given key is used as is; only its absence makes a random one.
AddressCookie::Key ChooseKey(const std::optional<AddressCookie::Key>& given) {
  if (given)
    return *given;
  std::string error;
  auto key = RandomCookieKey(&error);
  if (!key) {
    // A guessable key would let anyone forge identities: better not to run.
    LOG(LS_ERROR) << error;
    std::abort();
  }
  return *key;
}

} // namespace

// A missing clock falls back to the wall clock, and max_peers is clamped so that no request asks
// the index for more candidates than kMaxPeerListEntries.
TrackerServer::TrackerServer(std::unique_ptr<PeerIndex> index, TrackerOptions options,
                             Sender sender, Clock clock)
    : index_(std::move(index)), options_(options), sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : Clock(&TrackerServer::WallClockMs)),
      cookie_(ChooseKey(options_.cookie_key)) {
  options_.cookie_key.reset(); // kept in cookie_ only
  if (options_.max_peers > kMaxPeerListEntries)
    options_.max_peers = kMaxPeerListEntries;
}

TrackerServer::~TrackerServer() {
  // Answers still queued in the index call back into this object.
  index_->Flush();
}

// Milliseconds since the Unix epoch, from the system clock.
int64_t TrackerServer::WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TrackerServer::Expire() {
  index_->Expire(clock_());
}

void TrackerServer::Flush() {
  index_->Flush();
}

void TrackerServer::Pump() {
  index_->Pump();
}

// Packets that fail to parse, or that come from address 0 or port 0, are dropped before dispatch.
// A CMyException thrown while a handler reads its fields logs the datagram as malformed and counts
// it as dropped; handlers read everything before they queue an index operation.
void TrackerServer::OnDatagram(std::span<const uint8_t> datagram, const SocketAddress& from) {
  PacketPtr packet = ParsePacket(RawPayload(datagram));
  if (packet == nullptr || from.ip() == 0 || from.port() == 0) {
    ++stats_.dropped;
    return;
  }
  const uint16_t protocol = packet->protocol();
  const uint8_t type = packet->type();
  // Each handler counts its datagram (handled or dropped) once the index has
  // answered.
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
}

// Identity first, then the address information, in wire order.
PeerRecord TrackerServer::ReadPeer(CMsgPacket* packet) {
  PeerRecord record;
  record.id = packet->ReadPeerId();
  record.info = packet->ReadPeerAddrInfo();
  return record;
}

// Bound-elsewhere and full tables count as not handled. Otherwise TRK_ADDRESS tells the peer the
// endpoint it is seen from. It is not sent when the index was unavailable but the peer's claim
// already matches, nor when the peer was live at this same endpoint and claims it. A peer claiming
// one global endpoint but seen from another always gets it.
void TrackerServer::AfterTouch(const TouchResult& touch, const CPeerAddrInfo& claimed,
                               const SocketAddress& from) {
  if (touch.bound_elsewhere) {
    LOG(LS_INFO) << "report from " << EndpointText(from)
                 << " refused: its identity is live at another address";
    Count(false);
    return;
  }
  if (touch.refused) {
    Count(false); // the tables are full
    return;
  }
  Count(true);
  if (touch.unavailable && SameEndpoint(claimed.global, from))
    return; // nothing known to add
  if (touch.was_live && SameEndpoint(touch.previous, from) && SameEndpoint(claimed.global, from))
    return;
  PacketPtr address = CreatePacket(kProtoTracker, TRK_ADDRESS);
  address->WriteIPv4(from.ip());
  address->WriteUInt16(from.port());
  Send(*address, from);
  ++stats_.addresses;
}

// A sender without a valid cookie gets a peer list holding only the identity made for its endpoint
// and no candidates. The datagram counts as handled, and the caller stops, so the peer must come
// back with that identity.
bool TrackerServer::Proven(const PeerRecord& record, const FileId& file,
                           const SocketAddress& from) {
  if (cookie_.Verify(record.id, from))
    return true;
  PeerRecord assigned = record;
  assigned.id = cookie_.For(from);
  assigned.info.global = from;
  ++stats_.unproven;
  Count(true);
  SendPeerList(file, assigned, nullptr, from);
  return false;
}

// A null `candidates` sends only the requester's own entry and counts as a trimmed list.
void TrackerServer::SendPeerList(const FileId& file, const PeerRecord& self,
                                 const std::vector<PeerRecord>* candidates,
                                 const SocketAddress& from) {
  PacketPtr list = CreatePacket(kProtoTracker, TRK_PEER_LIST);
  list->WriteFileId(file);
  list->WritePeerId(self.id);
  list->WritePeerAddrInfo(self.info);
  if (candidates != nullptr) {
    for (const PeerRecord& c : *candidates) {
      list->WritePeerId(c.id);
      list->WritePeerAddrInfo(c.info);
    }
  } else {
    ++stats_.trimmed_lists;
  }
  Send(*list, from);
  ++stats_.peer_lists;
}

// `claimed` keeps the peer's own view of its address, so AfterTouch can compare it with the
// endpoint that was stored.
void TrackerServer::Register(PeerRecord record, std::vector<FileId> files,
                             const SocketAddress& from) {
  // A report answers nothing, so the identity comes back for no file.
  if (!Proven(record, FileId{}, from))
    return;
  const CPeerAddrInfo claimed = record.info;
  record.info.global = from;
  index_->Report(
      record, std::move(files), clock_(),
      [this, claimed, from](const TouchResult& touch) { AfterTouch(touch, claimed, from); });
}

// Ignored fields are still read, because reads are sequential. An oversized count, or any channel
// path over kMaxChannelPathBytes, drops the whole list before the index is touched.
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
  Register(record, std::move(files), from);
}

// Same checks as a file list, for one file.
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
  Register(record, {file}, from);
}

// A status report refreshes the peer and adds no files.
void TrackerServer::OnStatus(CMsgPacket* packet, const SocketAddress& from) {
  PeerRecord record = ReadPeer(packet);
  packet->ReadUInt32(); // traffic rate
  packet->ReadUInt32(); // partner links
  packet->ReadUInt8();  // fixed mark
  packet->ReadUInt32(); // bytes received
  packet->ReadUInt32(); // bytes sent
  Register(record, {}, from);
}

// The identity is optional: it is read only when at least 16 bytes remain, and a named one must
// pass the cookie check. An unnamed removal leaves the index to resolve the identity from the
// address.
void TrackerServer::OnFileRemove(CMsgPacket* packet, const SocketAddress& from) {
  const FileId file = packet->ReadFileId();
  std::optional<PeerId> named;
  if (packet->Remaining() >= 16)
    named = packet->ReadPeerId();
  if (named && !cookie_.Verify(*named, from)) {
    Count(false); // not its own identity
    return;
  }
  // Not a live peer speaking for itself: dropped.
  index_->RemoveFile(named, from, file, clock_(), [this](bool removed) { Count(removed); });
}

// The identity must be the sender's own, by its cookie, before the index sees it.
void TrackerServer::OnLeave(CMsgPacket* packet, const SocketAddress& from) {
  const PeerId id = packet->ReadPeerId();
  if (!cookie_.Verify(id, from)) {
    Count(false); // not its own identity
    return;
  }
  index_->Leave(id, from, clock_(), [this](bool removed) { Count(removed); });
}

// The callback decides from the touch result. Bound-elsewhere and refused go to AfterTouch, which
// counts them as failures. A requester the index did not know as live, or that it could not read,
// gets its own entry with no candidates and no TRK_ADDRESS.
void TrackerServer::OnPeerRequest(CMsgPacket* packet, const SocketAddress& from) {
  const FileId file = packet->ReadFileId();
  PeerRecord record = ReadPeer(packet);
  if (!Proven(record, file, from))
    return;
  const CPeerAddrInfo claimed = record.info;
  record.info.global = from;
  index_->Request(record, file, options_.max_peers, clock_(),
                  [this, file, record, claimed, from](const TouchResult& touch,
                                                      std::vector<PeerRecord> candidates) {
                    if (touch.bound_elsewhere || touch.refused) {
                      AfterTouch(touch, claimed, from);
                      return;
                    }
                    // Only a registered peer gets candidates (and TRK_ADDRESS).
                    const bool registered = touch.was_live && !touch.unavailable;
                    if (registered)
                      AfterTouch(touch, claimed, from);
                    else
                      Count(true);
                    SendPeerList(file, record, registered ? &candidates : nullptr, from);
                  });
}

// Forwards the packet to `partner` only when the index finds live peers last seen at both
// endpoints.
void TrackerServer::Relay(PacketPtr packet, const SocketAddress& from,
                          const SocketAddress& partner) {
  // std::function needs a copyable callable: the packet travels in a shared_ptr.
  std::shared_ptr<CMsgPacket> owned(packet.release(), PacketReleaser());
  index_->BothLive(from, partner, clock_(), [this, owned, from, partner](bool live) {
    if (!live) {
      LOG(LS_INFO) << "relay from " << EndpointText(from) << " to " << EndpointText(partner)
                   << " refused: not both registered here";
      Count(false);
      return;
    }
    Count(true);
    Send(*owned, partner);
    ++stats_.relays;
  });
}

// The punch carries the sender's observed endpoint to the target named in the packet.
void TrackerServer::OnNatNotify(CMsgPacket* packet, const SocketAddress& from) {
  const uint32_t ip = packet->ReadIPv4();
  const uint16_t port = packet->ReadUInt16();
  PacketPtr punch = CreatePacket(kProtoNat, NAT_PUNCH);
  punch->WriteIPv4(from.ip());
  punch->WriteUInt16(from.port());
  Relay(std::move(punch), from, SocketAddress(ip, port));
}

// The requester's global address is replaced with the observed sender before the order is relayed.
void TrackerServer::OnNatConnectRequest(CMsgPacket* packet, const SocketAddress& from) {
  const uint32_t ip = packet->ReadIPv4();
  const uint16_t port = packet->ReadUInt16();
  CPeerAddrInfo requester = packet->ReadPeerAddrInfo();
  requester.global = from;
  PacketPtr order = CreatePacket(kProtoNat, NAT_CONNECT);
  order->WritePeerAddrInfo(requester);
  Relay(std::move(order), from, SocketAddress(ip, port));
}

// The raw header with options_.socket_id fills the first kRawHeaderBytes; the packet is then
// serialized into the same buffer.
void TrackerServer::Send(const CMsgPacket& packet, const SocketAddress& to) {
  std::vector<uint8_t> bytes(kRawHeaderBytes);
  WriteRawHeader(bytes.data(), options_.socket_id);
  packet.Serialize(&bytes);
  sender_(bytes, to);
}

} // namespace vod::servers
