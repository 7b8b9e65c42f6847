// The answer's current chunk while it still arrives from the origin: the
// bytes in so far and how many of them went to the player. A cold play
// answers once the meta and the first bytes are in rather than a whole chunk
// later; this class keeps those bytes and says what may go out and when the
// chunk is done. The session asks the origin, writes the answer and decides
// whether the chunk is the answer's first.
//
// Invariant: nothing is held (index 0) or one data chunk is, with
// sent <= filled <= expected, expected being the chunk's length in the file
// the meta describes. Bytes arrive only for the chunk's whole length: an
// origin answer promising another length belongs to another version of the
// file and is not kept.
// A value owned by one HTTP session (main engine thread).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

class HttpLiveChunk {
public:
  // The length of data chunk `index` in a file of `file_size` bytes and
  // `chunk_count` chunks (the meta's included); 0 for the meta, an unknown
  // size, or an index past the file's end.
  static uint32_t ChunkLength(ChunkIndex index, uint64_t file_size, uint64_t chunk_count);

  // True when bytes of chunk `index` are held (Take then only adds to them).
  bool Holds(ChunkIndex index) const { return expected_ != 0 && index_ == index; }
  // Keeps the body so far of chunk `index`, whose origin answer promised
  // `promised` bytes. For the chunk held, what `body` has beyond the bytes
  // kept is added (up to the chunk's length; a body shorter than what is
  // kept, from a fetch begun again, adds nothing). Any other chunk replaces
  // what is held when `promised` is its length by `file_size` and
  // `chunk_count`; else nothing is held after. `body` is copied. True when
  // chunk `index` is held after and it replaced what was held, or its fill
  // changed: there may be new bytes to send (a next chunk may come in with
  // exactly as many bytes as the one it replaces).
  bool Take(ChunkIndex index, std::span<const uint8_t> body, uint64_t promised, uint64_t file_size,
            uint64_t chunk_count);
  // Whether bytes of chunk `index` may go to the player now: some came in
  // that have not gone out, and
  // - for the answer's first chunk (`first`), more than `answer_from` (the
  //   chunk offset the answer starts at): headers alone would promise an
  //   answer whose first bytes may never come;
  // - for a later chunk the CRC list covers (`checked`), only once some of
  //   it went out already: else it waits until it is whole and checked.
  bool MaySend(ChunkIndex index, bool first, bool checked, uint32_t answer_from) const;
  // Everything in so far has gone to the player. Returns true when the
  // chunk is done with that (whole, and not `checked`: a chunk the list
  // covers is done only once its stored copy passed the check); what is
  // held is then cleared.
  bool MarkSent(bool checked);
  // Forgets the chunk (it was finished another way, or the answer ended).
  void Clear() { index_ = 0, expected_ = 0, filled_ = 0, sent_ = 0; }

  // Bytes of chunk `index` that went out while it arrived; 0 for a chunk not
  // held.
  uint32_t SentOf(ChunkIndex index) const { return index_ == index ? sent_ : 0; }
  ChunkIndex index() const { return index_; }
  uint32_t expected() const { return expected_; }
  uint32_t filled() const { return filled_; }
  uint32_t sent() const { return sent_; }
  // The bytes in so far; valid until the next Take.
  std::span<const uint8_t> bytes() const { return {data_.data(), filled_}; }

private:
  ChunkIndex index_ = 0;
  uint32_t expected_ = 0;
  uint32_t filled_ = 0;
  uint32_t sent_ = 0;
  std::vector<uint8_t> data_; // a chunk's room, kept from chunk to chunk
};

} // namespace vod
