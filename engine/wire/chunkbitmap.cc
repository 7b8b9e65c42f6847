/*
 * Stores one bit per chunk in a byte vector sized by ByteLength, and clears the spare low bits of
 * the last byte whenever a bitmap is built from bytes or resized, so the raw bytes can be sent as
 * they are.
 */
#include "engine/wire/chunkbitmap.h"

#include <algorithm>

namespace vod {

ChunkBitmap::ChunkBitmap(uint32_t count) : count_(count), bytes_(ByteLength(count), 0) {}

std::optional<ChunkBitmap> ChunkBitmap::FromBytes(uint32_t count, std::span<const uint8_t> bytes) {
  if (bytes.size() != ByteLength(count))
    return std::nullopt;
  ChunkBitmap map;
  map.count_ = count;
  map.bytes_.assign(bytes.begin(), bytes.end());
  map.ClearSpareBits();
  return map;
}

void ChunkBitmap::Resize(uint32_t count) {
  count_ = count;
  bytes_.resize(ByteLength(count), 0);
  // Needed when shrinking: bits past the new count inside the kept last byte would otherwise stay
  // set; when growing, the old spare bits were already 0, so new chunks read as not held.
  ClearSpareBits();
}

void ChunkBitmap::Set(uint32_t index, bool held) {
  if (index >= count_)
    return;
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (index % 8));
  if (held)
    bytes_[index / 8] |= mask;
  else
    bytes_[index / 8] &= static_cast<uint8_t>(~mask);
}

bool ChunkBitmap::Get(uint32_t index) const {
  if (index >= count_)
    return false;
  return (bytes_[index / 8] & (0x80u >> (index % 8))) != 0;
}

void ChunkBitmap::ClearAll() {
  std::fill(bytes_.begin(), bytes_.end(), 0);
}

void ChunkBitmap::ClearSpareBits() {
  const uint32_t used = count_ % 8;
  // With count 10, used is 2 and 0xFF00 >> 2 truncates to 0xC0, keeping only the bits of chunks 8
  // and 9.
  if (used != 0 && !bytes_.empty())
    bytes_.back() &= static_cast<uint8_t>(0xFF00u >> used);
}

} // namespace vod
