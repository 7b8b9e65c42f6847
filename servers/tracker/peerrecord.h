// What the tracker keeps about one peer: its identity, its address record as
// the tracker sees it (the global address is the UDP sender the tracker
// observed, whatever the peer claimed), and when it was last heard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/wire/fileid.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod::servers {

struct PeerRecord {
  PeerId id{};
  CPeerAddrInfo info;
  int64_t last_seen_ms = 0;
};

// Fixed-size binary form (for the Redis index): identity, last seen (BE64),
// four (IPv4 BE32, port BE16), UPnP flag, NAT type (BE32).
inline constexpr size_t kPeerRecordBytes = 16 + 8 + 4 * 6 + 1 + 4;
std::vector<uint8_t> EncodePeerRecord(const PeerRecord& record);
// None unless exactly kPeerRecordBytes are given.
std::optional<PeerRecord> DecodePeerRecord(std::span<const uint8_t> bytes);

// Hashes of the 16-byte identities (their bytes are random or MD5 already).
struct PeerIdHash {
  size_t operator()(const PeerId& id) const;
};
struct FileIdHash {
  size_t operator()(const FileId& id) const;
};

// IP and port in one number (a map key).
inline uint64_t AddressKey(const SocketAddress& a) {
  return (static_cast<uint64_t>(a.ip()) << 16) | a.port();
}

// "a.b.c.d:port".
std::string EndpointText(const SocketAddress& address);
// Lower-case hex of 16 bytes.
std::string HexOf(std::span<const uint8_t> bytes);

} // namespace vod::servers
