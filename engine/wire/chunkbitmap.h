// One bit per chunk index of a file, most significant bit first: chunk i is
// bit 0x80 >> (i % 8) of byte i / 8; a set bit means the chunk is held.
//
// Invariants: the byte vector is exactly ceil(count / 8) long and the spare
// bits of its last byte are 0, so bytes() can go on the wire as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vod {

class ChunkBitmap {
public:
  ChunkBitmap() = default;
  explicit ChunkBitmap(uint32_t count);

  // A bitmap received from a partner: `bytes` must be exactly ceil(count / 8)
  // long (none otherwise); spare bits are cleared.
  static std::optional<ChunkBitmap> FromBytes(uint32_t count, std::span<const uint8_t> bytes);

  uint32_t count() const { return count_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  static size_t ByteLength(uint32_t count) { return (static_cast<size_t>(count) + 7) / 8; }

  // Keeps the first min(old, new) bits; new bits are clear.
  void Resize(uint32_t count);
  // Setting at or past the count does nothing.
  void Set(uint32_t index, bool held);
  // Reads 0 at or past the count.
  bool Get(uint32_t index) const;
  void ClearAll();

private:
  void ClearSpareBits();

  uint32_t count_ = 0;
  std::vector<uint8_t> bytes_;
};

} // namespace vod
