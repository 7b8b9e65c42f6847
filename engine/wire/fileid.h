// The identity of a media file and of one chunk of it.
//
// FileId: the 16-byte MD5 digest that names a file (HTTP: MD5 of the origin URL
// text with "[id-v1]" appended; RTSP: MD5 of the rtsp URL text). Compared and
// ordered bytewise; carried as 16 raw bytes.
// ChunkKey: FileId + 32-bit chunk index. Index 0 is the meta chunk; 0xFFFFFFFF
// names the CRC side file towards the web server only.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace vod {

struct FileId {
  std::array<uint8_t, 16> bytes{};

  auto operator<=>(const FileId&) const = default;
  bool operator==(const FileId&) const = default;
  bool IsZero() const {
    for (uint8_t b : bytes)
      if (b != 0)
        return false;
    return true;
  }
  // 32 lower-case hex digits, for log lines.
  std::string ToHex() const {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (uint8_t b : bytes) {
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    return s;
  }
};

using ChunkIndex = uint32_t;
inline constexpr ChunkIndex kMetaChunk = 0;
inline constexpr ChunkIndex kCrcChunk = 0xFFFFFFFFu;
inline constexpr uint32_t kHttpChunkSize = 102400;

struct ChunkKey {
  FileId file;
  ChunkIndex index = 0;

  auto operator<=>(const ChunkKey&) const = default;
  bool operator==(const ChunkKey&) const = default;
};

} // namespace vod
