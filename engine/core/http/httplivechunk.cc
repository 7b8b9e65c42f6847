/*
 * Holds the bytes of the one data chunk now arriving from the origin and counts how many went to
 * the player. Take fills the chunk, MaySend gates sending, and MarkSent records what was sent and
 * clears a whole chunk that needs no check.
 */
#include "engine/core/http/httplivechunk.h"

#include <algorithm>

#include "engine/core/cache/chunkcheck.h"

namespace vod {

uint32_t HttpLiveChunk::ChunkLength(ChunkIndex index, uint64_t file_size, uint64_t chunk_count) {
  // A meta that counts no data chunk has none, whatever its size says.
  if (chunk_count <= 1)
    return 0;
  ChunkCheck check;
  check.file_size = file_size;
  // The per-index length comes from ChunkCheck's ExpectedSize given only the file size; a result
  // of 0 means there is no such data chunk.
  return check.ExpectedSize(index);
}

bool HttpLiveChunk::Take(ChunkIndex index, std::span<const uint8_t> body, uint64_t promised,
                         uint64_t file_size, uint64_t chunk_count) {
  if (Holds(index)) {
    const size_t size = std::min<size_t>(body.size(), expected_);
    if (size <= filled_)
      return false;
    std::copy(body.begin() + filled_, body.begin() + size, data_.begin() + filled_);
    filled_ = static_cast<uint32_t>(size);
    return true;
  }
  Clear();
  const uint32_t expected = ChunkLength(index, file_size, chunk_count);
  // Clear has already run, so a refused promise leaves nothing held.
  if (expected == 0 || promised != expected)
    return false;
  index_ = index;
  expected_ = expected;
  // Room for a full chunk is kept even when this chunk is shorter, so the buffer need not grow for
  // the next chunk.
  data_.resize(kHttpChunkSize);
  const size_t size = std::min<size_t>(body.size(), expected_);
  std::copy(body.begin(), body.begin() + size, data_.begin());
  filled_ = static_cast<uint32_t>(size);
  return true;
}

bool HttpLiveChunk::MaySend(ChunkIndex index, bool first, bool checked,
                            uint32_t answer_from) const {
  if (index_ != index || filled_ <= sent_)
    return false;
  if (first)
    return filled_ > answer_from;
  // A checked later chunk that has not started going out waits until MarkSent's caller has checked
  // it whole.
  return !checked || sent_ > 0;
}

bool HttpLiveChunk::MarkSent(bool checked) {
  sent_ = filled_;
  // A checked chunk stays held after a full send, so its bytes remain available until the check is
  // done.
  if (sent_ != expected_ || checked)
    return false;
  Clear();
  return true;
}

} // namespace vod
