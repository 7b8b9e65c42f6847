/*
 * Serializes a PeerRecord into a fixed 53-byte big-endian layout and back, and hashes 16-byte
 * identities. Offsets: identity 0–15, last seen 16–23, then the local, global, proxy and UPnP
 * addresses in 6-byte slots starting at 24, 30, 36 and 42, the flag at 48 and the NAT type at 49.
 */
#include "servers/tracker/peerrecord.h"

#include "engine/base/byteorder.h"

namespace vod::servers {
namespace {

uint8_t* PutAddress(uint8_t* p, const SocketAddress& a) {
  StoreBE32(p, a.ip());
  StoreBE16(p + 4, a.port());
  return p + 6;
}

const uint8_t* GetAddress(const uint8_t* p, SocketAddress* a) {
  *a = SocketAddress(LoadBE32(p), LoadBE16(p + 4));
  return p + 6;
}

// XORs the two little-endian 64-bit halves of the 16 bytes.
size_t HashBytes(const uint8_t* p) {
  return static_cast<size_t>(LoadLE64(p) ^ LoadLE64(p + 8));
}

} // namespace

std::vector<uint8_t> EncodePeerRecord(const PeerRecord& record) {
  std::vector<uint8_t> out(kPeerRecordBytes);
  uint8_t* p = out.data();
  std::copy(record.id.begin(), record.id.end(), p);
  p += 16;
  // A negative time round-trips through the unsigned cast, because both conversions are modular.
  StoreBE64(p, static_cast<uint64_t>(record.last_seen_ms));
  p += 8;
  p = PutAddress(p, record.info.local);
  p = PutAddress(p, record.info.global);
  p = PutAddress(p, record.info.proxy);
  p = PutAddress(p, record.info.upnp);
  *p++ = record.info.upnp_mapped ? 1 : 0;
  StoreBE32(p, record.info.nat_type);
  return out;
}

std::optional<PeerRecord> DecodePeerRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPeerRecordBytes)
    return std::nullopt;
  PeerRecord r;
  const uint8_t* p = bytes.data();
  std::copy(p, p + 16, r.id.begin());
  p += 16;
  r.last_seen_ms = static_cast<int64_t>(LoadBE64(p));
  p += 8;
  p = GetAddress(p, &r.info.local);
  p = GetAddress(p, &r.info.global);
  p = GetAddress(p, &r.info.proxy);
  p = GetAddress(p, &r.info.upnp);
  r.info.upnp_mapped = *p++ != 0;
  r.info.nat_type = LoadBE32(p);
  return r;
}

size_t PeerIdHash::operator()(const PeerId& id) const {
  return HashBytes(id.data());
}
size_t FileIdHash::operator()(const FileId& id) const {
  return HashBytes(id.bytes.data());
}

std::string EndpointText(const SocketAddress& address) {
  return SocketAddress::IPToString(address.ip()) + ":" + std::to_string(address.port());
}

// Writes two digits per byte, high nibble first: 0xab gives "ab".
std::string HexOf(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

} // namespace vod::servers
