// What a chunk of a file must look like, for chunks that come from a partner:
// the size each index must have (from the file size of the meta chunk) and,
// when the web server published one, the CRC-32 of each index.
//
// It lives with the file (CacheFile::SetCheck) rather than inside one player
// session, so that the partner links can refuse a forged chunk before it is
// stored, whichever session asked for it. A session that knows the meta (and
// the CRC side file) sets it. Main engine thread.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

struct ChunkCheck {
  // The file's size in bytes; 0 when unknown (no chunk can then be checked).
  uint64_t file_size = 0;
  // CRC-32 of chunk i at [i] (entry 0 unused); empty without a side file.
  std::vector<uint32_t> crcs;
  // A stream file: a chunk is sound when it parses as the second it claims
  // to be (streams have no size or CRC list).
  bool stream = false;

  // The length data chunk `index` (1-based) must have; 0 for the meta chunk,
  // an index past the file's end, or an unknown size.
  uint32_t ExpectedSize(ChunkIndex index) const {
    if (index == kMetaChunk || index == kCrcChunk || file_size == 0)
      return 0;
    const uint64_t start = static_cast<uint64_t>(index - 1) * kHttpChunkSize;
    if (start >= file_size)
      return 0;
    const uint64_t left = file_size - start;
    return static_cast<uint32_t>(left < kHttpChunkSize ? left : kHttpChunkSize);
  }
  // True when the list holds an entry for `index` that must match.
  bool HasCrc(ChunkIndex index) const { return index >= 1 && index < crcs.size(); }
};

} // namespace vod
