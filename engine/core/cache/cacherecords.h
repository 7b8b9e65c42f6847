// Byte layouts of the cache's persistent records, kept in one place so that
// the store, the loader and the fuzz targets agree on them.
//
//   cache.db key   ChunkKey: FileId (16) + chunk index (u32 LE)
//   idx.db value   chunkCount x {state u32, deadline u32, size u32}, LE
//   lru.db u32 0   LRU list: FileId x n, least recently used first
//   lru.db FileId  file info: u16 BE length L, L bytes of path, u32 BE channel id
//   meta chunk     chunk count u32 BE, file size u64 BE, type length u32 BE
//                  L, L bytes of Content-Type, fetch time u64 BE (seconds
//                  since 1970)
//
// Every decoder takes bytes that may come from a damaged file and checks each
// length before it reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

inline constexpr size_t kFileIdBytes = 16;
inline constexpr size_t kChunkKeyBytes = 20;
inline constexpr size_t kChunkRecordBytes = 12;
// Keys of the numbered records of lru.db.
inline constexpr uint32_t kLruListSetting = 0;
inline constexpr uint32_t kTrackerAddressSetting = 1;
// The largest chunk count the cache accepts, from a meta chunk or a stored
// record: 2^20 chunks is a 100 GiB HTTP file or twelve days of stream, and
// keeps one file's chunk table under 12 MiB.
inline constexpr uint32_t kMaxChunkCount = 1u << 20;

// One chunk's entry of a file's chunk table, as held in memory and on disk.
struct ChunkRecord {
  uint32_t state = 7;
  uint32_t deadline = 0;
  uint32_t size = 0;
};

// A file's channel path and id as kept in its file info record.
struct FileInfo {
  std::string path;
  uint32_t channel_id = 0;
};

std::array<uint8_t, kChunkKeyBytes> EncodeChunkKey(const ChunkKey& key);
// None unless `bytes` is exactly 20 bytes.
std::optional<ChunkKey> DecodeChunkKey(std::span<const uint8_t> bytes);
// None unless `bytes` is exactly 16 bytes.
std::optional<FileId> DecodeFileId(std::span<const uint8_t> bytes);
std::array<uint8_t, 4> EncodeSettingKey(uint32_t n);

std::string EncodeChunkRecords(std::span<const ChunkRecord> records);
// One record per whole 12 bytes (a trailing partial record is ignored); none
// when the count would pass kMaxChunkCount or is 0.
std::optional<std::vector<ChunkRecord>> DecodeChunkRecords(std::string_view bytes);

std::string EncodeLruList(std::span<const FileId> ids);
// One id per whole 16 bytes; a trailing partial id is ignored.
std::vector<FileId> DecodeLruList(std::string_view bytes);

// None when the path is longer than a u16 length can say.
std::optional<std::string> EncodeFileInfo(std::string_view path, uint32_t channel_id);
// None when the record is shorter than its own lengths say.
std::optional<FileInfo> DecodeFileInfo(std::string_view bytes);

// The chunk count a meta chunk carries: none when the chunk is shorter than 4
// bytes or the count is 0 or above kMaxChunkCount.
std::optional<uint32_t> ReadMetaChunkCount(std::span<const uint8_t> meta);

// An HTTP file's meta chunk, as the origin client stores it.
struct MetaRecord {
  uint32_t chunk_count = 0;
  uint64_t file_size = 0;
  std::string content_type;
  uint64_t fetch_time = 0;
};

// None when the chunk is shorter than its own lengths say. The chunk count is
// taken as written (the cache checks it when the chunk is stored).
std::optional<MetaRecord> DecodeMetaRecord(std::span<const uint8_t> meta);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

} // namespace vod
