/*
 * Holds a packet's payload in one growable heap buffer with a read position through it. Writers
 * append little-endian fields through Grow. Each reader reads a whole field or record on a
 * SpanReader over the unread bytes and moves the read position only through Commit, which throws
 * when any read fell short. Serialize puts the 7-byte header before the payload.
 */
#include "engine/wire/msgpacket.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/base/bytebuffer.h"
#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/base/spanreader.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"

namespace vod {

// A packet with no pool is not freed or touched here.
void PacketReleaser::operator()(CMsgPacket* packet) const {
  if (packet != nullptr && packet->pool_ != nullptr)
    packet->pool_->Release(packet);
}

CMsgPacket::~CMsgPacket() {
  if (ref_count_ != 0)
    LOG(LS_ERROR) << "Protocol: " << protocol_ << " Type: " << static_cast<int>(type_);
}

// Protocol, type and reference count are left as they are; CPacketPool sets them when it hands the
// packet out again.
void CMsgPacket::Reset() {
  if (ref_count_ != 0)
    LOG(LS_ERROR) << "Protocol: " << protocol_ << " Type: " << static_cast<int>(type_);
  buffer_.reset();
  length_ = 0;
  capacity_ = 0;
  read_pos_ = 0;
  pooled_ = true;
}

uint8_t* CMsgPacket::Grow(size_t n) {
  // Computed in 64 bits so that a length near 4 GiB plus n cannot wrap before the check.
  const uint64_t needed = uint64_t{length_} + n;
  if (needed > UINT32_MAX)
    throw std::length_error("message packet payload over 4 GiB");
  if (capacity_ < needed) {
    // From capacity 0, writing 4 bytes gives 128; with length 100 and capacity 128, writing 300
    // gives 428. Since capacity is at least length, the new size covers length + n, and the clamp
    // keeps that true because needed was checked against UINT32_MAX.
    const uint64_t grown = uint64_t{capacity_} + std::max<uint64_t>(kPacketGrowStep, n);
    const uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(grown, UINT32_MAX));
    auto buffer = std::make_unique<uint8_t[]>(capacity);
    if (length_ > 0)
      std::memcpy(buffer.get(), buffer_.get(), length_);
    buffer_ = std::move(buffer);
    capacity_ = capacity;
  }
  // The pointer is good only until the next Grow, which may move the buffer.
  uint8_t* at = buffer_.get() + length_;
  length_ += static_cast<uint32_t>(n);
  return at;
}

void CMsgPacket::WriteUInt8(uint8_t v) {
  *Grow(1) = v;
}

void CMsgPacket::WriteUInt16(uint16_t v) {
  StoreLE16(Grow(2), v);
}

void CMsgPacket::WriteUInt32(uint32_t v) {
  StoreLE32(Grow(4), v);
}

void CMsgPacket::WriteBytes(const void* data, size_t n) {
  if (n == 0)
    return;
  std::memcpy(Grow(n), data, n);
}

void CMsgPacket::WriteCString(std::string_view text) {
  WriteBytes(text.data(), text.size());
  WriteUInt8(0);
}

void CMsgPacket::WriteChunkKey(const ChunkKey& key) {
  WriteFileId(key.file);
  WriteUInt32(key.index);
}

void CMsgPacket::WritePeerAddrInfo(const CPeerAddrInfo& info) {
  for (const SocketAddress* a : {&info.local, &info.global, &info.proxy}) {
    WriteIPv4(a->ip());
    WriteUInt16(a->port());
  }
  WriteUInt8(info.upnp_mapped ? 1 : 0);
  WriteUInt8(static_cast<uint8_t>(info.nat_type));
  // The UPnP address follows only when the flag byte says mapped, so readers must check that byte
  // first.
  if (info.upnp_mapped) {
    WriteIPv4(info.upnp.ip());
    WriteUInt16(info.upnp.port());
  }
}

void CMsgPacket::WriteBufferMap(uint32_t count, std::span<const uint8_t> bits) {
  WriteUInt32(count);
  // Exactly ceil(count / 8) bytes go out, whatever the caller's buffer holds.
  const size_t n = ChunkBitmap::ByteLength(count);
  const size_t have = std::min(n, bits.size());
  // A short span is padded with zeros and a long one is cut: count 20 needs 3 bytes, so 2 given
  // bytes get one zero and 5 given bytes lose 2.
  WriteBytes(bits.data(), have);
  for (size_t i = have; i < n; ++i)
    WriteUInt8(0);
}

SpanReader CMsgPacket::Reader() const {
  return SpanReader(payload().subspan(read_pos_));
}

void CMsgPacket::Commit(const SpanReader& reader) {
  if (reader.failed())
    throw CMyException(kPacketCheckBytesError);
  read_pos_ += static_cast<uint32_t>(reader.position());
}

template <typename T> T CMsgPacket::ReadValue(bool (SpanReader::*read)(T*)) {
  SpanReader r = Reader();
  // v stays 0 when the read fails, but Commit throws before it could be returned.
  T v = 0;
  (r.*read)(&v);
  Commit(r);
  return v;
}

uint8_t CMsgPacket::ReadUInt8() {
  return ReadValue(&SpanReader::ReadU8);
}

uint16_t CMsgPacket::ReadUInt16() {
  return ReadValue(&SpanReader::ReadLE16);
}

uint32_t CMsgPacket::ReadUInt32() {
  return ReadValue(&SpanReader::ReadLE32);
}

void CMsgPacket::ReadBytes(void* destination, size_t n) {
  SpanReader r = Reader();
  r.ReadBytes(destination, n);
  Commit(r);
}

FileId CMsgPacket::ReadFileId() {
  FileId id;
  ReadBytes(id.bytes.data(), id.bytes.size());
  return id;
}

ChunkKey CMsgPacket::ReadChunkKey() {
  SpanReader r = Reader();
  ChunkKey key;
  // Both fields are read on one reader and committed together, so 16 id bytes without the index
  // leave the read position unmoved.
  r.ReadBytes(key.file.bytes.data(), key.file.bytes.size());
  r.ReadLE32(&key.index);
  Commit(r);
  return key;
}

PeerId CMsgPacket::ReadPeerId() {
  PeerId id{};
  ReadBytes(id.data(), id.size());
  return id;
}

std::string CMsgPacket::ReadCString() {
  SpanReader r = Reader();
  std::span<const uint8_t> text;
  r.ReadUntil(0, &text);
  Commit(r);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

namespace {

// IPv4 (host order) and port, as six little-endian bytes.
SocketAddress ReadAddress(SpanReader* r) {
  uint32_t ip = 0;
  uint16_t port = 0;
  r->ReadLE32(&ip);
  r->ReadLE16(&port);
  return SocketAddress(ip, port);
}

} // namespace

CPeerAddrInfo CMsgPacket::ReadPeerAddrInfo() {
  // Read whole or not at all: the reader is committed only at the end.
  SpanReader r = Reader();
  CPeerAddrInfo info;
  for (SocketAddress* a : {&info.local, &info.global, &info.proxy})
    *a = ReadAddress(&r);
  uint8_t mapped = 0;
  uint8_t nat_type = 0;
  r.ReadU8(&mapped);
  r.ReadU8(&nat_type);
  info.upnp_mapped = mapped != 0;
  info.nat_type = nat_type;
  if (info.upnp_mapped)
    info.upnp = ReadAddress(&r);
  Commit(r);
  return info;
}

ChunkBitmap CMsgPacket::ReadBufferMap() {
  SpanReader r = Reader();
  uint32_t count = 0;
  std::span<const uint8_t> bits;
  // The bitmap's bytes are checked before anything is allocated.
  if (r.ReadLE32(&count))
    r.ReadSpan(ChunkBitmap::ByteLength(count), &bits);
  // When the count itself is missing, the span read is skipped and Commit throws on the failed
  // count read.
  Commit(r);
  std::optional<ChunkBitmap> map = ChunkBitmap::FromBytes(count, bits);
  return std::move(*map);
}

void CMsgPacket::SerializeHeader(uint8_t* out) const {
  // Protocol 22, type 19 and a 20-byte payload give the header bytes 16 00 13 14 00 00 00.
  StoreLE16(out, protocol_);
  out[2] = type_;
  StoreLE32(out + 3, length_);
}

void CMsgPacket::Serialize(std::vector<uint8_t>* out) const {
  const size_t at = out->size();
  out->resize(at + SerializedLength());
  SerializeHeader(out->data() + at);
  // buffer_ may be null when the payload is empty, so the copy is skipped then.
  if (length_ > 0)
    std::memcpy(out->data() + at + kPacketHeaderBytes, buffer_.get(), length_);
}

void CMsgPacket::Serialize(ByteBuffer* out) const {
  uint8_t header[kPacketHeaderBytes];
  SerializeHeader(header);
  out->WriteBytes(header, sizeof header);
  if (length_ > 0)
    out->WriteBytes(buffer_.get(), length_);
}

} // namespace vod
