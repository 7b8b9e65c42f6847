/*
 * Keeps chunk copies in a small unordered vector that is searched linearly. Keep first drops
 * chunks behind the play position and any older copy of the same index, then decides whether the
 * new chunk fits.
 */
#include "engine/core/http/unstoredchunks.h"

#include <algorithm>

namespace vod {

bool UnstoredChunks::Keep(ChunkIndex index, std::span<const uint8_t> bytes, ChunkIndex play) {
  if (index < play)
    return false;
  // Pruning first frees room, so eviction happens only when kMaxChunks chunks at or ahead of play
  // remain.
  DropBefore(play);
  Drop(index);
  // When full, the farthest chunk gives way only to a nearer one: holding 10 to 16 and 18, chunk
  // 17 evicts 18, while chunk 20 is refused.
  if (chunks_.size() >= kMaxChunks) {
    auto farthest =
        std::max_element(chunks_.begin(), chunks_.end(),
                         [](const Held& a, const Held& b) { return a.index < b.index; });
    if (farthest->index < index)
      return false;
    chunks_.erase(farthest);
  }
  chunks_.push_back(Held{index, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  return true;
}

std::optional<std::span<const uint8_t>> UnstoredChunks::Find(ChunkIndex index) const {
  for (const Held& held : chunks_)
    if (held.index == index)
      return std::span<const uint8_t>(held.bytes);
  return std::nullopt;
}

void UnstoredChunks::Drop(ChunkIndex index) {
  std::erase_if(chunks_, [index](const Held& held) { return held.index == index; });
}

void UnstoredChunks::DropBefore(ChunkIndex play) {
  std::erase_if(chunks_, [play](const Held& held) { return held.index < play; });
}

} // namespace vod
