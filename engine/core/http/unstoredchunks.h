// The few chunks a session keeps in memory because the cache could not store
// them (disk full, store failing): without them a player would wait for a
// chunk that is fetched again and again and never sent.
//
// Bounded: at most kMaxChunks chunks; when full, the chunk farthest ahead of
// the play position gives way (it is fetched again when its turn comes).
// Main engine thread only, owned by one session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

class UnstoredChunks {
public:
  static constexpr size_t kMaxChunks = 8;

  // Keeps a copy of chunk `index` unless it is behind `play` (the next chunk
  // to send) or farther ahead than every chunk kept while the hold is full.
  // A chunk kept already is replaced. True when kept.
  bool Keep(ChunkIndex index, std::span<const uint8_t> bytes, ChunkIndex play);
  // The chunk's bytes (valid until the hold changes) or none.
  std::optional<std::span<const uint8_t>> Find(ChunkIndex index) const;
  bool Has(ChunkIndex index) const { return Find(index).has_value(); }
  void Drop(ChunkIndex index);
  // Drops every chunk behind `play`.
  void DropBefore(ChunkIndex play);
  size_t size() const { return chunks_.size(); }

private:
  struct Held {
    ChunkIndex index;
    std::vector<uint8_t> bytes;
  };
  std::vector<Held> chunks_;
};

} // namespace vod
