// Time seeking in an MP4 file served over HTTP: from the first bytes of the
// file, the head of a shorter, complete MP4 that starts at a given time.
//
// The answer to a seek is head + source bytes [SourceStart(), SourceEnd()):
// the source "ftyp", a "moov" whose sample tables start at the first sample
// playing at the start time, and the header of an "mdat" holding those source
// bytes. TotalLength() is the length of that whole answer.
//
// Whenever a seek cannot be honoured (no "moov" before "mdat", none within
// the head limit, tables that contradict each other) the answer is the whole
// file instead: SourceStart() 0, SourceEnd() and TotalLength() the file size,
// and WriteHead() writes nothing. A caller can therefore always send
// WriteHead() and then the source range.
//
// Invariants: when resolved(), head_ is the complete head, HeadLength() is its
// size, and TotalLength() = HeadLength() + SourceEnd() - SourceStart().
//
// Not thread-safe: one object belongs to one HTTP session on the main engine
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vod {

struct Mp4Movie;

// What Seek found; the numbers are those the session logs.
enum class Mp4SeekResult : int {
  kNoData = 0,   // nothing buffered yet
  kNeedMore = 2, // the head continues past the buffered bytes
  kNoMoov = 3,   // final: the seek cannot be honoured; serve the whole file
  kResolved = 4, // the head is ready
};

class CMp4File {
public:
  // The most bytes of the file's start that are awaited for the atoms before
  // "mdat": a "moov" (or any atom before it) ending later is never waited for.
  static constexpr uint64_t kMaxHeadBytes = 3145728;
  // Files at least this large are never buffered whole (IsReady).
  static constexpr uint64_t kWholeFileLimit = 1ull << 32;

  // `max_head_bytes` replaces kMaxHeadBytes (tools and tests).
  explicit CMp4File(uint64_t max_head_bytes = kMaxHeadBytes);
  ~CMp4File();
  CMp4File(const CMp4File&) = delete;
  CMp4File& operator=(const CMp4File&) = delete;

  // The source file's size, from the meta chunk. 0 = not known; then an atom
  // whose size field is 0 ("to the end of the file") cannot be used.
  void SetFileSize(uint64_t size) { file_size_ = size; }
  uint64_t file_size() const { return file_size_; }

  // Appends the next bytes of the file (chunk 1, 2, ... in order). The caller
  // keeps ownership of `bytes`. Does not change an earlier result.
  void AddData(std::span<const uint8_t> bytes);
  size_t buffered() const { return buffer_.size(); }
  bool has_data() const { return !buffer_.empty(); }

  // Parses the buffered bytes from the start and, once the head is complete,
  // lays out the answer for a start `seek_ms` milliseconds into the movie.
  // On kNeedMore, *needed is how many more bytes the parse needs next (never
  // more than the head limit). A start at or after the last sync sample of the
  // video track (the last sample of the shortest track without video) starts
  // at that sample instead, so the answer always has a frame to show.
  Mp4SeekResult Seek(uint32_t seek_ms, uint64_t* needed);

  // True when buffering more cannot help: the last Seek gave kNoMoov, or more
  // than the head limit is buffered, or the whole file (when it is smaller
  // than kWholeFileLimit).
  bool IsReady() const;
  bool resolved() const { return resolved_; }

  // Appends the head of the answer (nothing unless resolved()).
  void WriteHead(std::vector<uint8_t>* out) const;

  uint64_t SourceStart() const { return resolved_ ? source_start_ : 0; }
  uint64_t SourceEnd() const { return resolved_ ? source_end_ : file_size_; }
  uint64_t TotalLength() const { return resolved_ ? total_length_ : file_size_; }
  uint64_t HeadLength() const { return resolved_ ? head_.size() : 0; }
  // Sum of the sizes of the top-level atoms before "mdat" in the source.
  uint64_t HeaderBytes() const { return header_bytes_; }
  // The start actually used, after the clamp described at Seek.
  uint32_t EffectiveSeekMs() const { return effective_seek_ms_; }

  // file size / movie duration in whole seconds; 0 before "mvhd" was read or
  // for a movie shorter than a second. Saturates at the u32 maximum.
  uint32_t ByteRate() const;

private:
  struct TopLevel;

  Mp4SeekResult ScanTopLevel(TopLevel* top, uint64_t* needed);
  bool Layout(const TopLevel& top, const Mp4Movie& movie, std::string* why);
  Mp4SeekResult Unresolved(const std::string& why);

  const uint64_t max_head_bytes_;
  std::vector<uint8_t> buffer_;
  uint64_t file_size_ = 0;
  uint32_t movie_timescale_ = 0;
  uint64_t movie_duration_ = 0;
  uint64_t header_bytes_ = 0;
  uint32_t effective_seek_ms_ = 0;
  bool resolved_ = false;
  bool gave_up_ = false; // the last Seek gave kNoMoov
  std::vector<uint8_t> head_;
  uint64_t source_start_ = 0;
  uint64_t source_end_ = 0;
  uint64_t total_length_ = 0;
};

} // namespace vod
