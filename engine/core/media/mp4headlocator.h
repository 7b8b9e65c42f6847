// Finds, in an MP4 file known by its size and read chunk by chunk, the
// top-level atoms a seek answer is made from: "ftyp", "moov" wherever it
// lies (before the media, as "faststart" tools write it, or after it, as
// recorders and most encoders do) and the "mdat" that holds the media.
//
// It walks the top-level atom headers by their sizes and asks for exactly the
// chunks that hold those headers and the bytes of "ftyp" and "moov"; the
// media in between is skipped, never read. Each step's chunks are asked for
// together (needed()), so a caller can fetch them at once. Past the media,
// the rest of the file (within the head limit) is asked with the next
// header, since that is where a moov after the media lies: a "moov" at the
// end of a long lecture costs chunk 1, then all of its chunks in one go.
//
// Invariants: the walk only moves forward; in a walk over neighbouring atoms
// each chunk is read once; what it holds stays within the head limit (the
// sizes of ftyp and moov together).
//
// Not thread-safe: one object belongs to one seek on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

// Reads data chunk `index` (1-based: chunk n holds the file bytes from
// (n-1) x chunk size on). Nothing when the chunk is not at hand. The bytes
// need to stay valid only until the next call.
using Mp4ChunkReader = std::function<std::optional<std::span<const uint8_t>>(ChunkIndex index)>;

// One top-level "mdat" as found by the walk.
struct Mp4MdatAtom {
  uint64_t offset = 0; // of its header
  uint64_t size = 0;   // whole atom (to the end of the file for size 0)
};

// Everything a finished walk found, handed over whole (Mp4HeadLocator::Take).
struct Mp4HeadBytes {
  std::optional<std::vector<uint8_t>> ftyp; // payload of the first "ftyp"
  std::vector<uint8_t> moov;                // payload of the "moov"
  uint64_t moov_offset = 0;
  std::vector<Mp4MdatAtom> mdats; // in file order
  uint64_t header_bytes = 0;
  uint64_t bytes_read = 0;
  // The chunks the walk read bytes from, ascending: the head is only as
  // good as they are.
  std::vector<ChunkIndex> chunks;
};

class Mp4HeadLocator {
public:
  // The most bytes of "ftyp" and "moov" together that are read: a two-hour
  // lecture's moov is around 5 MB; a larger one is not worth holding.
  static constexpr uint64_t kMaxHeadBytes = 64ull << 20;
  // The most top-level atoms walked: real files have a handful, a crafted
  // one of tiny atoms would otherwise make us read every chunk.
  static constexpr int kMaxTopLevelAtoms = 1024;

  enum class Status {
    kNeedChunks, // needed() lists the chunks to read before the next Advance
    kFound,      // moov() and mdats() are ready
    kFailed,     // final: no usable head (reason in failure())
  };

  // `file_size` must be the file's exact size; 0 fails at once.
  explicit Mp4HeadLocator(uint64_t file_size, uint32_t chunk_size = kHttpChunkSize,
                          uint64_t max_head_bytes = kMaxHeadBytes);

  // Walks as far as the chunks `read` gives allow. Idempotent once kFound or
  // kFailed. Same thread as the other calls; `read` is not kept.
  Status Advance(const Mp4ChunkReader& read);

  Status status() const { return status_; }
  // The chunks the current step still lacks, ascending (empty unless
  // kNeedChunks).
  const std::vector<ChunkIndex>& needed() const { return needed_; }
  const std::string& failure() const { return failure_; }

  // Results once kFound; views into this object, valid while it lives.
  std::optional<std::span<const uint8_t>> ftyp() const;
  std::span<const uint8_t> moov() const { return moov_; }
  uint64_t moov_offset() const { return moov_offset_; }
  // The "mdat" atoms walked, in file order (at least one once kFound).
  const std::vector<Mp4MdatAtom>& mdats() const { return mdats_; }
  // Sum of the sizes of the top-level atoms before the first "mdat".
  uint64_t header_bytes() const { return header_bytes_; }
  // Bytes copied out of chunks so far (ftyp, moov and atom headers).
  uint64_t bytes_read() const { return bytes_read_; }
  // Hands over what the walk found (only once kFound; the views above are
  // empty afterwards).
  Mp4HeadBytes Take();

private:
  // A byte range being gathered from chunks into `bytes`.
  struct Gather {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::vector<uint8_t> bytes;
    std::vector<bool> copied; // per chunk of the range
    bool active = false;
  };

  // Copies into *gather what `read` has of [begin, end); true when all of it is there,
  // else needed_ lists the missing chunks. False with status_ kFailed when a
  // chunk is shorter than the file size says.
  bool Fill(Gather* gather, uint64_t begin, uint64_t end, const Mp4ChunkReader& read);
  std::optional<std::span<const uint8_t>> ReadChunk(ChunkIndex index, bool keep,
                                                    const Mp4ChunkReader& read);
  Status Fail(const std::string& why);
  Status Step(const Mp4ChunkReader& read, bool* progressed);
  // Adds the chunks from past `header_end` to the end of the file to
  // needed_ when the walk has passed the media without finding a moov.
  void AskForTail(uint64_t header_end);
  uint64_t ChunkLength(ChunkIndex index) const;

  const uint64_t file_size_;
  const uint32_t chunk_size_;
  const uint64_t max_head_bytes_;
  Status status_ = Status::kNeedChunks;
  std::vector<ChunkIndex> needed_;
  std::string failure_;
  Gather header_;    // of the atom at pos_, kept until the atom is done
  Gather payload_;   // of a wanted atom
  uint64_t pos_ = 0; // next top-level atom header
  int atoms_ = 0;
  std::vector<uint8_t> ftyp_;
  bool has_ftyp_ = false;
  std::vector<uint8_t> moov_;
  bool has_moov_ = false;
  uint64_t moov_offset_ = 0;
  std::vector<Mp4MdatAtom> mdats_;
  uint64_t header_bytes_ = 0;
  uint64_t head_bytes_ = 0; // sizes of the ftyp and moov atoms held
  uint64_t bytes_read_ = 0;
  ChunkIndex kept_index_ = 0; // 0: none
  std::vector<uint8_t> kept_;
  std::vector<ChunkIndex> chunks_read_; // unordered, may repeat
};

} // namespace vod
