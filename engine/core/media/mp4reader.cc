/*
 * FourCCText renders an atom type for logs. ReadMp4AtomHeader decodes an 8- or 16-byte header,
 * reporting how many more bytes it needs or rejecting a size smaller than the header itself.
 */
#include "engine/core/media/mp4reader.h"

namespace vod {

std::string FourCCText(uint32_t type) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    // Byte i comes from the most significant end: i=0 shifts by 24, i=3 by 0.
    const auto c = static_cast<char>(type >> (24 - 8 * i));
    if (c >= 0x20 && c < 0x7f)
      s[static_cast<size_t>(i)] = c;
  }
  return s;
}

Mp4HeaderStatus ReadMp4AtomHeader(std::span<const uint8_t> bytes, uint64_t to_end,
                                  Mp4AtomHeader* header, uint64_t* needed) {
  constexpr uint64_t kShortHeader = 8;
  constexpr uint64_t kLongHeader = 16;
  *needed = 0;
  if (bytes.size() < kShortHeader) {
    *needed = kShortHeader - bytes.size();
    return Mp4HeaderStatus::kShort;
  }
  const uint32_t size32 = LoadBE32(bytes.data());
  header->type = LoadBE32(bytes.data() + 4);
  if (size32 == 1) {
    // The 64-bit size takes the eight bytes after the type.
    if (bytes.size() < kLongHeader) {
      *needed = kLongHeader - bytes.size();
      return Mp4HeaderStatus::kShort;
    }
    header->size = LoadBE64(bytes.data() + 8);
    header->header_size = kLongHeader;
  } else if (size32 == 0) {
    // When to_end is 0, the size is 0, and the check below rejects it (0 < 8).
    header->size = to_end;
    header->header_size = kShortHeader;
  } else {
    header->size = size32;
    header->header_size = kShortHeader;
  }
  // This rejects, for example, a 32-bit size of 4, or a 64-bit size below 16.
  if (header->size < header->header_size)
    return Mp4HeaderStatus::kInvalid;
  return Mp4HeaderStatus::kOk;
}

} // namespace vod
