/*
 * Holds one file's chunk records and keeps the held count, held bytes, bitmap bit and any attached
 * total in step, all through SetRecord, which every mark method ends in. Both constructors give
 * the table at least one record. Stored records are replayed through MarkHeld, so the counters are
 * rebuilt from the records rather than read back. Watchers are a plain vector kept free of
 * duplicates.
 */
#include "engine/core/cache/cachefile.h"

#include <algorithm>

#include "engine/platform/ticks.h"

namespace vod {

CacheFile::CacheFile(const FileId& id, uint32_t count)
    : id_(id), records_(std::max<uint32_t>(count, 1)), bitmap_(chunk_count()) {}

CacheFile::CacheFile(const FileId& id, std::span<const ChunkRecord> records)
    : CacheFile(id, static_cast<uint32_t>(records.size())) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].state == kChunkHeld)
      MarkHeld(static_cast<ChunkIndex>(i), records[i].size);
  }
}

CacheFile::~CacheFile() {
  AttachTotal(nullptr);
}

void CacheFile::SetChannel(std::string path, uint32_t channel_id) {
  path_ = std::move(path);
  channel_id_ = channel_id;
}

void CacheFile::Resize(uint32_t count) {
  count = std::max<uint32_t>(count, 1);
  // Chunks being cut are marked absent before the records go, so their bytes leave held_bytes_ and
  // the attached total; shrinking 10 chunks to 4 clears chunks 4 to 9.
  for (ChunkIndex i = count; i < chunk_count(); ++i)
    MarkAbsent(i);
  records_.resize(count);
  bitmap_.Resize(count);
  // A cursor at or past the new end would point outside the table, so it starts over at 0.
  if (evict_cursor_ >= count)
    evict_cursor_ = 0;
}

uint32_t CacheFile::State(ChunkIndex i) const {
  if (i >= chunk_count())
    return kChunkPastEnd;
  return records_[i].state;
}

bool CacheFile::NeedsFetching(ChunkIndex i) const {
  if (i >= chunk_count())
    return false;
  const ChunkRecord& r = records_[i];
  if (r.state == kChunkHeld)
    return false;
  // A requested chunk is held back only while its deadline still lies ahead of Time(); once the
  // mark runs out, the chunk needs fetching again.
  return !(r.state == kChunkRequested && TimeDiff(r.deadline, Time()) > 0);
}

void CacheFile::MarkRequested(ChunkIndex i) {
  if (i >= chunk_count() || records_[i].state == kChunkHeld)
    return;
  SetRecord(i, kChunkRequested, TimeAfter(kChunkRequestHoldMs), 0);
}

void CacheFile::MarkHeld(ChunkIndex i, uint32_t size) {
  if (i < chunk_count())
    SetRecord(i, kChunkHeld, 0, size);
}

void CacheFile::MarkAbsent(ChunkIndex i) {
  if (i < chunk_count())
    SetRecord(i, kChunkAbsent, 0, 0);
}

void CacheFile::ClearRequested(ChunkIndex i) {
  if (i < chunk_count() && records_[i].state != kChunkHeld)
    SetRecord(i, kChunkAbsent, 0, 0);
}

uint32_t CacheFile::Size(ChunkIndex i) const {
  return IsHeld(i) ? records_[i].size : 0;
}

void CacheFile::ResetChunks() {
  for (ChunkIndex i = 0; i < chunk_count(); ++i)
    MarkAbsent(i);
}

void CacheFile::AddWatcher(CSession* session) {
  if (session != nullptr && !HasWatcher(session))
    watchers_.push_back(session);
}

void CacheFile::RemoveWatcher(CSession* session) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), session), watchers_.end());
}

bool CacheFile::HasWatcher(const CSession* session) const {
  return std::find(watchers_.begin(), watchers_.end(), session) != watchers_.end();
}

std::string CacheFile::EncodeRecords() const {
  return EncodeChunkRecords(records_);
}

std::string CacheFile::EncodeRecordsWithHeld(ChunkIndex i, uint32_t size) const {
  std::string bytes = EncodeChunkRecords(records_);
  if (i < chunk_count()) {
    const ChunkRecord held{kChunkHeld, 0, size};
    const std::string one = EncodeChunkRecords(std::span<const ChunkRecord>(&held, 1));
    // Each record takes kChunkRecordBytes in the encoding, so record i is replaced in place at
    // offset i * kChunkRecordBytes and the rest of the table is unchanged.
    bytes.replace(static_cast<size_t>(i) * kChunkRecordBytes, kChunkRecordBytes, one);
  }
  return bytes;
}

void CacheFile::AttachTotal(uint64_t* total) {
  // The bytes leave the old counter before the pointer changes, so moving to another total or
  // detaching never counts them twice.
  if (total_ != nullptr)
    *total_ -= held_bytes_;
  total_ = total;
  if (total_ != nullptr)
    *total_ += held_bytes_;
}

void CacheFile::SetRecord(ChunkIndex i, uint32_t state, uint32_t deadline, uint32_t size) {
  ChunkRecord& r = records_[i];
  const bool was_held = r.state == kChunkHeld;
  const uint32_t old_size = was_held ? r.size : 0;
  const bool held = state == kChunkHeld;
  // A size is kept only in the held state; any other state stores 0 whatever size is passed.
  r = ChunkRecord{state, deadline, held ? size : 0};
  held_count_ = held_count_ - (was_held ? 1 : 0) + (held ? 1 : 0);
  const uint64_t new_size = held ? size : 0;
  // Both counters move by the difference: replacing a held 100-byte chunk with 150 bytes adds 50,
  // and marking it absent takes 100 away.
  held_bytes_ = held_bytes_ - old_size + new_size;
  if (total_ != nullptr)
    *total_ = *total_ - old_size + new_size;
  bitmap_.Set(i, held);
}

} // namespace vod
