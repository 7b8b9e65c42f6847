// The chunks the crash helper pushes: every chunk's length and bytes follow
// from its key alone, so whoever reads a chunk back knows exactly what it
// must hold.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/wire/fileid.h"

namespace vod::test {

inline constexpr uint32_t kCrashFiles = 8;

inline FileId CrashFile(uint32_t n) {
  FileId id;
  for (size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<uint8_t>(0xC0 + n + i * 3);
  return id;
}

inline uint32_t CrashChunkCount(const FileId& id) {
  return 6 + id.bytes[0] % 11;
}

inline uint32_t Mix(const ChunkKey& key) {
  uint32_t h = key.index * 2654435761u;
  for (uint8_t b : key.file.bytes)
    h = (h ^ b) * 16777619u;
  return h;
}

inline std::vector<uint8_t> CrashChunkBytes(const ChunkKey& key) {
  const uint32_t h = Mix(key);
  const size_t length = key.index == 0 ? 40 + h % 60 : 1000 + h % 101400;
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<uint8_t>((h >> (i % 24)) + i * 31);
  if (key.index == 0)
    StoreBE32(bytes.data(), CrashChunkCount(key.file));
  return bytes;
}

} // namespace vod::test
