/*
 * Converts the cache's persistent records between their in-memory forms and the byte layouts
 * stored in cache.db, idx.db and lru.db. Chunk keys, setting keys and chunk tables are
 * little-endian. File info and meta chunks use big-endian lengths and values. Each decoder except
 * DecodeLruList returns none when the input is too short or out of range, so the store and the
 * loader can reject a damaged record without reading past it. DecodeLruList never fails; it keeps
 * only whole ids.
 */
#include "engine/core/cache/cacherecords.h"

#include <algorithm>

#include "engine/base/byteorder.h"

namespace vod {

// The file id fills bytes 0..15 and the index fills bytes 16..19, so index 5 becomes 05 00 00 00
// there. With the id first, a byte-ordered btree keeps all chunk keys of one file next to each
// other.
std::array<uint8_t, kChunkKeyBytes> EncodeChunkKey(const ChunkKey& key) {
  std::array<uint8_t, kChunkKeyBytes> out{};
  std::copy(key.file.bytes.begin(), key.file.bytes.end(), out.begin());
  StoreLE32(out.data() + kFileIdBytes, key.index);
  return out;
}

std::optional<ChunkKey> DecodeChunkKey(std::span<const uint8_t> bytes) {
  if (bytes.size() != kChunkKeyBytes)
    return std::nullopt;
  ChunkKey key;
  std::copy_n(bytes.begin(), kFileIdBytes, key.file.bytes.begin());
  key.index = LoadLE32(bytes.data() + kFileIdBytes);
  return key;
}

std::optional<FileId> DecodeFileId(std::span<const uint8_t> bytes) {
  if (bytes.size() != kFileIdBytes)
    return std::nullopt;
  FileId id;
  std::copy_n(bytes.begin(), kFileIdBytes, id.bytes.begin());
  return id;
}

std::array<uint8_t, 4> EncodeSettingKey(uint32_t n) {
  std::array<uint8_t, 4> out{};
  StoreLE32(out.data(), n);
  return out;
}

std::string EncodeChunkRecords(std::span<const ChunkRecord> records) {
  // The string is sized and zero-filled up front. Each record then overwrites its own 12 bytes:
  // state at offset 0, deadline at 4, size at 8.
  std::string out(records.size() * kChunkRecordBytes, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  for (const ChunkRecord& r : records) {
    StoreLE32(p, r.state);
    StoreLE32(p + 4, r.deadline);
    StoreLE32(p + 8, r.size);
    p += kChunkRecordBytes;
  }
  return out;
}

std::optional<std::vector<ChunkRecord>> DecodeChunkRecords(std::string_view bytes) {
  // Only whole records count: 25 bytes give 2 records, and anything under 12 bytes gives 0 and so
  // none. The cap keeps the allocation below 12 MiB whatever length a damaged value has.
  const size_t count = bytes.size() / kChunkRecordBytes;
  if (count == 0 || count > kMaxChunkCount)
    return std::nullopt;
  std::vector<ChunkRecord> records(count);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (ChunkRecord& r : records) {
    r.state = LoadLE32(p);
    r.deadline = LoadLE32(p + 4);
    r.size = LoadLE32(p + 8);
    p += kChunkRecordBytes;
  }
  return records;
}

std::string EncodeLruList(std::span<const FileId> ids) {
  std::string out;
  out.reserve(ids.size() * kFileIdBytes);
  for (const FileId& id : ids)
    out.append(reinterpret_cast<const char*>(id.bytes.data()), kFileIdBytes);
  return out;
}

// Empty input gives an empty list. There is no upper bound, since the list can only be as long as
// the stored value.
std::vector<FileId> DecodeLruList(std::string_view bytes) {
  std::vector<FileId> ids(bytes.size() / kFileIdBytes);
  for (size_t i = 0; i < ids.size(); ++i)
    std::copy_n(bytes.data() + i * kFileIdBytes, kFileIdBytes, ids[i].bytes.begin());
  return ids;
}

std::optional<std::string> EncodeFileInfo(std::string_view path, uint32_t channel_id) {
  // The length must fit the u16 prefix. A 3-byte path such as "a/b" encodes to 2 + 3 + 4 = 9
  // bytes.
  if (path.size() > 0xFFFF)
    return std::nullopt;
  std::string out(2 + path.size() + 4, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  StoreBE16(p, static_cast<uint16_t>(path.size()));
  std::copy(path.begin(), path.end(), out.begin() + 2);
  StoreBE32(p + 2 + path.size(), channel_id);
  return out;
}

std::optional<FileInfo> DecodeFileInfo(std::string_view bytes) {
  if (bytes.size() < 2)
    return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t length = LoadBE16(p);
  // The whole record is checked against its own length before the path and channel id are read.
  // Bytes after the channel id are ignored.
  if (bytes.size() < 2 + length + 4)
    return std::nullopt;
  FileInfo info;
  info.path.assign(bytes.data() + 2, length);
  info.channel_id = LoadBE32(p + 2 + length);
  return info;
}

std::optional<uint32_t> ReadMetaChunkCount(std::span<const uint8_t> meta) {
  if (meta.size() < 4)
    return std::nullopt;
  const uint32_t count = LoadBE32(meta.data());
  if (count == 0 || count > kMaxChunkCount)
    return std::nullopt;
  return count;
}

std::optional<MetaRecord> DecodeMetaRecord(std::span<const uint8_t> meta) {
  // At least 16 bytes are needed before the type length at offset 12 can be read.
  if (meta.size() < 16)
    return std::nullopt;
  const uint8_t* p = meta.data();
  const uint32_t type_length = LoadBE32(p + 12);
  // Widening to 64 bits stops a huge type length from wrapping the sum. The 24 is the 16 fixed
  // bytes plus the 8-byte fetch time, so L = 10 needs 34 bytes.
  if (uint64_t{type_length} + 24 > meta.size())
    return std::nullopt;
  MetaRecord record;
  record.chunk_count = LoadBE32(p);
  record.file_size = LoadBE64(p + 4);
  record.content_type.assign(reinterpret_cast<const char*>(p + 16), type_length);
  record.fetch_time = LoadBE64(p + 16 + type_length);
  return record;
}

} // namespace vod
