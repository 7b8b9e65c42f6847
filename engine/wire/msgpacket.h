// A message packet of the peer-to-peer side: a 7-byte header (u16 protocol,
// u8 type, u32 payload length N, little-endian) and N payload bytes built
// from a few primitive fields, all little-endian without padding.
//
// Packets come from the process-wide pool (CPacketPool) with a reference
// count of 1 and go back to it when their holder releases them; PacketPtr
// does that on destruction. A packet is used by one thread at a time.
//
// Writers append at the payload end. Readers read from the read position and
// throw CMyException(kPacketCheckBytesError) when the bytes they need are not
// all in the payload, leaving the read position where it was: a reader never
// reads beyond the payload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/chunkbitmap.h"
#include "engine/wire/fileid.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class ByteBuffer;
class CPacketPool;
class SpanReader;
class CMsgPacket;

inline constexpr size_t kPacketHeaderBytes = 7;
// Payload buffers grow by at least this much.
inline constexpr uint32_t kPacketGrowStep = 128;

using PeerId = std::array<uint8_t, 16>;

// Gives a packet back to its pool.
struct PacketReleaser {
  void operator()(CMsgPacket* packet) const;
};
using PacketPtr = std::unique_ptr<CMsgPacket, PacketReleaser>;

class CMsgPacket {
public:
  // Pool blocks only; a packet made here belongs to no pool.
  CMsgPacket() = default;
  // Logs "Protocol: p Type: t" at Error when the packet is still referenced.
  ~CMsgPacket();
  CMsgPacket(const CMsgPacket&) = delete;
  CMsgPacket& operator=(const CMsgPacket&) = delete;

  uint16_t protocol() const { return protocol_; }
  uint8_t type() const { return type_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  std::span<const uint8_t> payload() const { return {buffer_.get(), length_}; }
  uint32_t read_position() const { return read_pos_; }
  uint32_t Remaining() const { return length_ - read_pos_; }
  int32_t ref_count() const { return ref_count_; }
  bool pooled() const { return pooled_; }

  void WriteUInt8(uint8_t v);
  void WriteUInt16(uint16_t v);
  void WriteUInt32(uint32_t v);
  void WriteBytes(const void* data, size_t n);
  void WriteBytes(std::span<const uint8_t> bytes) { WriteBytes(bytes.data(), bytes.size()); }
  // The text and one NUL byte.
  void WriteCString(std::string_view text);
  // An IPv4 address given in host order, as a u32.
  void WriteIPv4(uint32_t ip) { WriteUInt32(ip); }
  void WriteFileId(const FileId& id) { WriteBytes(id.bytes.data(), id.bytes.size()); }
  void WriteChunkKey(const ChunkKey& key);
  void WritePeerId(const PeerId& id) { WriteBytes(id.data(), id.size()); }
  // 20 bytes, or 26 when the record is UPnP mapped.
  void WritePeerAddrInfo(const CPeerAddrInfo& info);
  // u32 chunk count, then ceil(count / 8) bitmap bytes.
  void WriteBufferMap(uint32_t count, std::span<const uint8_t> bits);
  void WriteBufferMap(const ChunkBitmap& bitmap) { WriteBufferMap(bitmap.count(), bitmap.bytes()); }

  uint8_t ReadUInt8();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  void ReadBytes(void* destination, size_t n);
  uint32_t ReadIPv4() { return ReadUInt32(); }
  FileId ReadFileId();
  ChunkKey ReadChunkKey();
  PeerId ReadPeerId();
  // A text up to its NUL (which is consumed); throws when no NUL follows.
  std::string ReadCString();
  // A flag byte other than 0 counts as mapped.
  CPeerAddrInfo ReadPeerAddrInfo();
  // The bitmap's bytes must all be in the payload (checked before anything
  // is allocated); spare bits of the last byte are cleared.
  ChunkBitmap ReadBufferMap();

  // 7 + N.
  size_t SerializedLength() const { return kPacketHeaderBytes + length_; }
  // Appends the header and the payload.
  void Serialize(std::vector<uint8_t>* out) const;
  void Serialize(ByteBuffer* out) const;

private:
  friend class CPacketPool;
  friend struct PacketReleaser;

  // Frees the payload, empties the packet and marks it pooled.
  void Reset();
  // Makes room for n more bytes and returns where they go.
  uint8_t* Grow(size_t n);
  // A reader over the unread payload.
  SpanReader Reader() const;
  // Moves the read position past what `reader` read; throws, moving nothing,
  // when any of its reads failed.
  void Commit(const SpanReader& reader);
  // One fixed-width read through `read`, committed or thrown as Commit says.
  template <typename T> T ReadValue(bool (SpanReader::*read)(T*));
  void SerializeHeader(uint8_t* out) const;

  CMsgPacket* next_ = nullptr;
  CPacketPool* pool_ = nullptr;
  int32_t ref_count_ = 0;
  uint16_t protocol_ = 0;
  uint8_t type_ = 0;
  uint32_t length_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t capacity_ = 0;
  uint32_t read_pos_ = 0;
  bool pooled_ = false;
};

} // namespace vod
