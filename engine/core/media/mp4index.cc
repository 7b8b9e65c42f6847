/*
 * Builds the shared read-only head of one file. The constructor takes the head bytes, reads the
 * "moov" into movie_ (whose tables view those bytes), then works out each track's "stsc" run
 * prefix sums. ftyp() hands out a view of the optional "ftyp", and MemoryBytes() sums vector
 * capacities for a cache budget.
 */
#include "engine/core/media/mp4index.h"

#include <utility>

#include "engine/core/media/mp4samplecut.h"

namespace vod {

Mp4Index::Mp4Index(Mp4HeadBytes head, uint64_t file_size)
    : head_(std::move(head)), file_size_(file_size) {
  // After head_ has taken the bytes: the tables are views into them.
  ReadMp4Moov(head_.moov, &movie_);
  // An empty result makes a seek walk the runs instead of bisecting these sums.
  for (Mp4Track& track : movie_.tracks)
    track.stsc_samples_before = Mp4StscSamplesBefore(track);
}

std::optional<std::span<const uint8_t>> Mp4Index::ftyp() const {
  if (!head_.ftyp)
    return std::nullopt;
  return std::span<const uint8_t>(*head_.ftyp);
}

size_t Mp4Index::MemoryBytes() const {
  // Capacity rather than size is summed, since reserved but unused storage is held as well.
  return sizeof(*this) + head_.moov.capacity() + (head_.ftyp ? head_.ftyp->capacity() : 0) +
         head_.mdats.capacity() * sizeof(Mp4MdatAtom) +
         head_.chunks.capacity() * sizeof(ChunkIndex) +
         movie_.tracks.capacity() * sizeof(Mp4Track) + RunTablesBytes();
}

size_t Mp4Index::RunTablesBytes() const {
  size_t bytes = 0;
  for (const Mp4Track& track : movie_.tracks)
    bytes += track.stsc_samples_before.capacity() * sizeof(uint64_t);
  return bytes;
}

} // namespace vod
