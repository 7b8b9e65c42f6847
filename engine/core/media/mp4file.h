// Time seeking in an MP4 file served over HTTP: from the chunks of the file
// that hold its head, the head of a shorter, complete MP4 that starts at a
// given time.
//
// The head ("moov") is found wherever it lies, by Mp4HeadLocator, which asks
// for exactly the chunks it needs (NeededChunks), and read into an Mp4Index.
// An index found earlier for the same file (Mp4IndexCache) can be handed in
// instead (Adopt): a seek then reads no chunk at all.
//
// The answer to a seek is head + source bytes [SourceStart(), SourceEnd()):
// the source "ftyp", a "moov" whose sample tables start at the cut, and the
// header of an "mdat" holding those source bytes. TotalLength() is the
// length of that whole answer.
//
// The cut: the reference track (the first video track with samples, else the
// first track with samples) starts at its sync sample at or before the
// requested time, so the answer decodes from its first frame; every other
// track starts at the sample playing at that sample's time, so sound stays
// with the picture. A start at or past the end is no exception: it gives the
// reference track's last sync sample, for every kind of file (a short, valid
// movie holding the end).
//
// Whenever a seek cannot be honoured (no "moov", one over the head limit,
// tables that contradict each other) the answer is the whole file instead:
// SourceStart() 0, SourceEnd() and TotalLength() the file size, and
// WriteHead() writes nothing. A caller can therefore always send WriteHead()
// and then the source range.
//
// Invariants: when resolved(), head_ is the complete head (until TakeHead),
// HeadLength() is its size, and TotalLength() = HeadLength() + SourceEnd() -
// SourceStart(). Exactly one of locator_ and index_ is set once the file size
// is known.
//
// Not thread-safe: one object belongs to one HTTP session on the main engine
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/media/mp4headlocator.h"

namespace vod {

class Mp4HeadLocator;
class Mp4Index;

// What Seek found; the numbers are those the session logs.
enum class Mp4SeekResult : int {
  kNeedMore = 2, // NeededChunks() lists the chunks to read next
  kNoMoov = 3,   // final: the seek cannot be honoured; serve the whole file
  kResolved = 4, // the head is ready
};

class CMp4File {
public:
  // The most bytes of "ftyp" and "moov" that are read (Mp4HeadLocator).
  static constexpr uint64_t kMaxHeadBytes = Mp4HeadLocator::kMaxHeadBytes;

  // `max_head_bytes` and `chunk_size` replace the defaults (tools and tests).
  explicit CMp4File(uint64_t max_head_bytes = kMaxHeadBytes, uint32_t chunk_size = kHttpChunkSize);
  ~CMp4File();
  CMp4File(const CMp4File&) = delete;
  CMp4File& operator=(const CMp4File&) = delete;

  // The source file's exact size, from the meta chunk; needed before Seek can
  // find anything. A different size starts the search again.
  void SetFileSize(uint64_t size);
  uint64_t file_size() const { return file_size_; }

  // Finds the head with the chunks `read` gives and, once it is complete,
  // lays out the answer for a start `seek_ms` milliseconds into the movie
  // (see the cut above). Can be called again with more chunks at hand, or
  // with another start once resolved. `read` is not kept.
  Mp4SeekResult Seek(uint32_t seek_ms, const Mp4ChunkReader& read);
  // The chunks the search lacks after a kNeedMore (all of the current step,
  // ascending); empty otherwise.
  const std::vector<ChunkIndex>& NeededChunks() const;

  // Starts from `index`, found earlier in a file of the size set with
  // SetFileSize (one of another size is ignored: false). The search is then
  // over, and the next Seek reads no chunk.
  bool Adopt(std::shared_ptr<const Mp4Index> index);
  // The head found (by the search or adopted); null while it is searched for
  // or when it could not be found.
  const std::shared_ptr<const Mp4Index>& index() const { return index_; }

  // True when more chunks cannot change the answer: resolved or given up.
  bool IsReady() const { return resolved_ || gave_up_; }
  bool resolved() const { return resolved_; }

  // Appends the head of the answer (nothing unless resolved()).
  void WriteHead(std::vector<uint8_t>* out) const;
  // Hands over the head of the answer (empty unless resolved()) without a
  // copy; WriteHead writes nothing afterwards, the lengths stay.
  std::vector<uint8_t> TakeHead();

  uint64_t SourceStart() const { return resolved_ ? source_start_ : 0; }
  uint64_t SourceEnd() const { return resolved_ ? source_end_ : file_size_; }
  uint64_t TotalLength() const { return resolved_ ? total_length_ : file_size_; }
  uint64_t HeadLength() const { return resolved_ ? head_length_ : 0; }
  // Sum of the sizes of the top-level atoms before the first "mdat".
  uint64_t HeaderBytes() const;
  // Bytes of the file read to find the head (its atom headers, ftyp, moov).
  uint64_t HeadBytesRead() const;
  // The time the tracks were cut at (the reference sync sample's), in whole
  // milliseconds; the durations in the head are reduced by it.
  uint32_t EffectiveSeekMs() const { return effective_seek_ms_; }

  // file size / movie duration in whole seconds; 0 before "mvhd" was read or
  // for a movie shorter than a second. Saturates at the u32 maximum.
  uint32_t ByteRate() const;

private:
  bool Layout(uint32_t seek_ms, std::string* why);
  bool MediaEnd(uint64_t start, uint64_t* end, std::string* why) const;
  Mp4SeekResult Unresolved(uint32_t seek_ms, const std::string& why);

  const uint64_t max_head_bytes_;
  const uint32_t chunk_size_;
  uint64_t file_size_ = 0;
  std::unique_ptr<Mp4HeadLocator> locator_; // while no index_
  std::shared_ptr<const Mp4Index> index_;
  uint32_t effective_seek_ms_ = 0;
  bool resolved_ = false;
  bool gave_up_ = false;
  std::vector<uint8_t> head_;
  uint64_t source_start_ = 0;
  uint64_t source_end_ = 0;
  uint64_t total_length_ = 0;
  uint64_t head_length_ = 0;
};

} // namespace vod
