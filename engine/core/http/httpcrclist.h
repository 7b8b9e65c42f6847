// The CRC-32 list of one played file: its side file as the origin sent it
// (little-endian 32-bit values, one per chunk index, the meta's included),
// held until the meta tells how many chunks the file has, then taken only
// when it has exactly one value per chunk. A list of another length belongs
// to another version of the file and would refuse good chunks (or pass bad
// ones), so it is dropped.
//
// Invariant: the list in use is empty or has one value per chunk of the
// meta it was taken with; its entry 0 (the meta's) is never checked.
// A value owned by one HTTP session (main engine thread); it decides and
// checks, the session logs and acts on the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/cache/chunkcheck.h"
#include "engine/wire/fileid.h"

namespace vod {

class HttpCrcList {
public:
  // True when a list of `values` fits a file of `chunk_count` chunks (the
  // meta's count, chunk 0 included).
  static bool Fits(size_t values, uint64_t chunk_count) { return values == chunk_count; }

  // Reads the side file `bytes` (not kept; a trailing partial value is
  // ignored) and holds it until Apply. Replaces a list held and not yet
  // applied. Returns the number of values read.
  size_t Receive(std::span<const uint8_t> bytes);
  // Once the meta is known: takes a held list that fits `chunk_count`
  // (dropping it either way), then, while no list is in use, adopts the one
  // another session of the file published (`known`) when it is for the same
  // `file_size` and fits. Returns the length of a held list that did not
  // fit, none otherwise.
  std::optional<size_t> Apply(uint64_t file_size, uint64_t chunk_count, const ChunkCheck& known);
  // What a partner's chunk must look like: `file_size` and the list in use,
  // or `known`'s list when none is in use and `known` fits as in Apply.
  ChunkCheck CheckFor(uint64_t file_size, uint64_t chunk_count, const ChunkCheck& known) const;

  // True when data chunk `index` has a value to match.
  bool Covers(ChunkIndex index) const { return index >= 1 && index < crcs_.size(); }
  // True when `bytes` are chunk `index` as far as the list can tell: the
  // index is not covered, or the bytes' CRC-32 is its value.
  bool Matches(ChunkIndex index, std::span<const uint8_t> bytes) const;

  // The list in use (empty until a fitting one was applied).
  bool empty() const { return crcs_.empty(); }
  size_t size() const { return crcs_.size(); }

private:
  static bool Adoptable(const ChunkCheck& known, uint64_t file_size, uint64_t chunk_count) {
    return known.file_size == file_size && Fits(known.crcs.size(), chunk_count);
  }

  std::vector<uint32_t> crcs_;
  // The side file as received, until the meta tells whether it fits.
  std::optional<std::vector<uint32_t>> received_;
};

} // namespace vod
