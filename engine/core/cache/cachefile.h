// The cache's record of one file: the state of every chunk, the held-chunk
// bitmap, the channel the file belongs to, and the sessions watching it.
//
// Invariants: records_.size() == bitmap_.count() == chunk_count() >= 1;
// held_count_ is the number of records in state kChunkHeld and held_bytes_
// the sum of their sizes; a record not held has size 0; the bitmap bit of a
// chunk is set exactly when the chunk is held. When a total is attached (the
// catalogue's byte counter), every change of held_bytes_ is applied to it, so
// the catalogue's total always equals the sum over its files.
//
// Main engine thread only. Watchers are not owned.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/cache/cacherecords.h"
#include "engine/core/cache/chunkcheck.h"
#include "engine/wire/chunkbitmap.h"
#include "engine/wire/fileid.h"

namespace vod {

class CSession;

// Chunk states as persisted; kChunkPastEnd is only an answer, never stored.
enum ChunkState : uint32_t {
  kChunkRequested = 5,
  kChunkHeld = 6,
  kChunkAbsent = 7,
  kChunkPastEnd = 9,
};

// How long a "requested" mark keeps others from asking for the same chunk.
inline constexpr int32_t kChunkRequestHoldMs = 10000;

class CacheFile {
public:
  // A file of `count` chunks (at least 1), all absent.
  CacheFile(const FileId& id, uint32_t count);
  // A file rebuilt from stored records: held records keep their size, every
  // other state becomes absent with deadline 0. `records` must not be empty.
  CacheFile(const FileId& id, std::span<const ChunkRecord> records);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  const FileId& file_id() const { return id_; }
  const std::string& path() const { return path_; }
  uint32_t channel_id() const { return channel_id_; }
  void SetChannel(std::string path, uint32_t channel_id);

  uint32_t chunk_count() const { return static_cast<uint32_t>(records_.size()); }
  uint32_t held_count() const { return held_count_; }
  uint64_t held_bytes() const { return held_bytes_; }
  uint32_t evict_cursor() const { return evict_cursor_; }
  void set_evict_cursor(uint32_t cursor) { evict_cursor_ = cursor; }
  const ChunkBitmap& bitmap() const { return bitmap_; }

  // Keeps the first min(old, new) records and bits; new records are absent.
  // A count of 0 is taken as 1 (the meta chunk always has a slot).
  void Resize(uint32_t count);

  // kChunkHeld, kChunkRequested or kChunkAbsent; kChunkPastEnd at or past the
  // count.
  uint32_t State(ChunkIndex i) const;
  bool IsHeld(ChunkIndex i) const { return State(i) == kChunkHeld; }
  // True when i is inside the file, not held, and not asked for by someone
  // whose request is still running (a "requested" mark not yet expired).
  bool NeedsFetching(ChunkIndex i) const;
  // Unless held: requested until now + kChunkRequestHoldMs.
  void MarkRequested(ChunkIndex i);
  // Held with `size` bytes (replacing a held chunk adjusts the bytes).
  void MarkHeld(ChunkIndex i, uint32_t size);
  // Absent, size 0.
  void MarkAbsent(ChunkIndex i);
  // Ends a "requested" mark early: absent unless held.
  void ClearRequested(ChunkIndex i);
  // The held size of chunk i; 0 unless held.
  uint32_t Size(ChunkIndex i) const;
  // Every chunk absent.
  void ResetChunks();

  // Watchers are the sessions playing this file; adding one twice keeps one.
  void AddWatcher(CSession* session);
  void RemoveWatcher(CSession* session);
  bool HasWatcher(const CSession* session) const;
  const std::vector<CSession*>& watchers() const { return watchers_; }

  // The chunk table as persisted (idx.db value).
  std::string EncodeRecords() const;
  // The chunk table as it will be once chunk i is held with `size` bytes, for
  // writing before the change is made in memory. i must be below the count.
  std::string EncodeRecordsWithHeld(ChunkIndex i, uint32_t size) const;

  // What partner chunks of this file must look like (size, CRC); set by a
  // session that knows the meta and the side file. Not persisted.
  void SetCheck(ChunkCheck check) { check_ = std::move(check); }
  const ChunkCheck& check() const { return check_; }

  // Attaches the counter that mirrors held_bytes_ (adds the current bytes to
  // it); null detaches (subtracts them). Not owned.
  void AttachTotal(uint64_t* total);

private:
  void SetRecord(ChunkIndex i, uint32_t state, uint32_t deadline, uint32_t size);

  FileId id_;
  std::string path_;
  uint32_t channel_id_ = 0;
  std::vector<ChunkRecord> records_;
  ChunkBitmap bitmap_;
  uint32_t held_count_ = 0;
  uint64_t held_bytes_ = 0;
  uint32_t evict_cursor_ = 0;
  std::vector<CSession*> watchers_;
  ChunkCheck check_;
  uint64_t* total_ = nullptr;
};

} // namespace vod
