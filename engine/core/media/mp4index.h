// The head of one MP4 file as a seek needs it: the "ftyp", the "moov" read
// into its tables, and the "mdat" atoms, as the head search found them.
//
// Reading a lecture's head costs its whole "moov" (megabytes, from the chunk
// cache or the origin) and a walk over its tables; the result does not depend
// on the start asked for. So it is made once, never changes, and is shared
// (std::shared_ptr<const Mp4Index>) by every seek into the same version of
// the file: CMp4File lays out each answer from it, Mp4IndexCache keeps it
// between sessions.
//
// Invariants: movie()'s spans point into this object's own moov bytes, which
// never change or move after construction; chunks() is ascending.
//
// Immutable after construction, so safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/media/mp4atoms.h"
#include "engine/core/media/mp4headlocator.h"

namespace vod {

class Mp4Index {
public:
  // Reads `head.moov` into tables. `file_size` is the size of the file the
  // head was found in.
  Mp4Index(Mp4HeadBytes head, uint64_t file_size);
  Mp4Index(const Mp4Index&) = delete;
  Mp4Index& operator=(const Mp4Index&) = delete;

  uint64_t file_size() const { return file_size_; }
  std::optional<std::span<const uint8_t>> ftyp() const;
  const Mp4Movie& movie() const { return movie_; }
  const std::vector<Mp4MdatAtom>& mdats() const { return head_.mdats; }
  uint64_t moov_offset() const { return head_.moov_offset; }
  // Sum of the sizes of the top-level atoms before the first "mdat".
  uint64_t header_bytes() const { return head_.header_bytes; }
  // Bytes of the file that were read to find the head.
  uint64_t bytes_read() const { return head_.bytes_read; }
  // The chunks the head was read from, ascending.
  const std::vector<ChunkIndex>& chunks() const { return head_.chunks; }
  // Memory held, for a cache's budget.
  size_t MemoryBytes() const;

private:
  size_t RunTablesBytes() const;

  const Mp4HeadBytes head_;
  const uint64_t file_size_;
  Mp4Movie movie_;
};

} // namespace vod
