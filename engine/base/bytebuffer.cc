/*
 * Implements the byte buffer over one vector whose unread bytes sit in [start_, end_). Reads run a
 * SpanReader over those bytes and consume only after a read succeeds, so a short read leaves the
 * buffer unchanged. Writes reserve room at the back through EnsureWritable, which first slides the
 * unread bytes to the front and grows the storage only if that is not enough.
 */
#include "engine/base/bytebuffer.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byteorder.h"
#include "engine/base/spanreader.h"

namespace vod {

ByteBuffer::ByteBuffer(size_t initial_capacity) : bytes_(initial_capacity) {}

// Capacity is at least kDefaultCapacity, so a 100-byte copy still gets 4096 bytes of room.
ByteBuffer::ByteBuffer(const void* data, size_t len) : bytes_(std::max(len, kDefaultCapacity)) {
  WriteBytes(data, len);
}

bool ByteBuffer::ReadUInt8(uint8_t* val) {
  return ReadBytes(val, 1);
}

// Each read runs on a reader over the unread bytes and consumes what it took.
template <typename T> bool ByteBuffer::ReadWith(bool (SpanReader::*read)(T*), T* val) {
  SpanReader reader(Bytes());
  if (!(reader.*read)(val))
    return false;
  Consume(reader.position());
  return true;
}

bool ByteBuffer::ReadUInt16(uint16_t* val) {
  return ReadWith(&SpanReader::ReadBE16, val);
}

bool ByteBuffer::ReadUInt32(uint32_t* val) {
  return ReadWith(&SpanReader::ReadBE32, val);
}

bool ByteBuffer::ReadUInt64(uint64_t* val) {
  return ReadWith(&SpanReader::ReadBE64, val);
}

bool ByteBuffer::ReadBytes(void* out, size_t len) {
  SpanReader reader(Bytes());
  if (!reader.ReadBytes(out, len))
    return false;
  Consume(len);
  return true;
}

bool ByteBuffer::ReadString(std::string* val, size_t len) {
  SpanReader reader(Bytes());
  std::span<const uint8_t> bytes;
  if (!reader.ReadSpan(len, &bytes))
    return false;
  // The span points into the storage, so it is copied into *val before the bytes are consumed.
  val->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Consume(len);
  return true;
}

void ByteBuffer::WriteUInt8(uint8_t val) {
  WriteBytes(&val, 1);
}

void ByteBuffer::WriteUInt16(uint16_t val) {
  uint8_t b[2];
  StoreBE16(b, val);
  WriteBytes(b, sizeof(b));
}

void ByteBuffer::WriteUInt32(uint32_t val) {
  uint8_t b[4];
  StoreBE32(b, val);
  WriteBytes(b, sizeof(b));
}

void ByteBuffer::WriteUInt64(uint64_t val) {
  uint8_t b[8];
  StoreBE64(b, val);
  WriteBytes(b, sizeof(b));
}

void ByteBuffer::WriteBytes(const void* data, size_t len) {
  if (len == 0)
    return;
  std::memcpy(ReserveWriteBuffer(len), data, len);
}

void ByteBuffer::WriteString(const std::string& val) {
  WriteBytes(val.data(), val.size());
}

uint8_t* ByteBuffer::ReserveWriteBuffer(size_t len) {
  EnsureWritable(len);
  uint8_t* p = bytes_.data() + end_;
  end_ += len;
  return p;
}

void ByteBuffer::Unwrite(size_t len) {
  // Clamped so that end_ never falls below start_, even when len exceeds the unread length.
  end_ -= std::min(len, Length());
}

void ByteBuffer::Consume(size_t len) {
  start_ += std::min(len, Length());
  if (start_ == end_)
    start_ = end_ = 0; // empty again: reuse the storage from the front
}

void ByteBuffer::Shift(size_t len) {
  Consume(len);
  if (start_ != 0) {
    // Unlike Consume, this always compacts, so that Data() then points at the start of the
    // storage.
    std::memmove(bytes_.data(), bytes_.data() + start_, Length());
    end_ -= start_;
    start_ = 0;
  }
}

void ByteBuffer::Clear() {
  start_ = end_ = 0;
}

void ByteBuffer::EnsureWritable(size_t len) {
  if (bytes_.size() - end_ >= len)
    return;
  // Reclaim consumed space before growing.
  if (start_ != 0) {
    // Example: size 4096, start 3000, end 4000 and 500 needed: moving the 1000 unread bytes to the
    // front leaves 3096 free, so nothing grows.
    std::memmove(bytes_.data(), bytes_.data() + start_, Length());
    end_ -= start_;
    start_ = 0;
    if (bytes_.size() - end_ >= len)
      return;
  }
  size_t capacity = std::max<size_t>(bytes_.size(), kDefaultCapacity);
  // Doubles until the bytes fit: 4000 bytes held in 4096 with 10000 needed grow the storage to
  // 8192, then 16384.
  while (capacity - end_ < len)
    capacity *= 2;
  bytes_.resize(capacity);
}

} // namespace vod
