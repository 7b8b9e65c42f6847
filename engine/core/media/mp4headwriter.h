// Writes the head of a seek answer: "ftyp" as it was, a "moov" whose tables
// start at the cut of each track, and the header of an "mdat" that holds the
// source bytes [source_start, source_end).
//
// Chunk offsets are written pointing into the new file: every kept offset o
// becomes o - source_start + head length. A "stco" track whose offsets would
// no longer fit 32 bits is written as "co64" instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/media/mp4atoms.h"
#include "engine/core/media/mp4samplecut.h"

namespace vod {

// Everything the head is made from. The spans and pointers are not owned and
// must outlive the writer.
struct Mp4HeadPlan {
  std::optional<std::span<const uint8_t>> ftyp; // payload of the source "ftyp"
  const Mp4Movie* movie = nullptr;
  const std::vector<Mp4TrackCut>* cuts = nullptr; // one per movie track
  uint32_t seek_ms = 0;                           // the time the tables were cut at
  uint64_t source_start = 0;
  uint64_t source_end = 0; // > source_start
};

class Mp4HeadWriter {
public:
  // An "mdat" payload at least this large needs the 16-byte header.
  static constexpr uint64_t kLargeMdatPayload = 0xFFFFFFF8ull;

  explicit Mp4HeadWriter(const Mp4HeadPlan& plan);
  Mp4HeadWriter(const Mp4HeadWriter&) = delete;
  Mp4HeadWriter& operator=(const Mp4HeadWriter&) = delete;

  // Replaces *head with the new head. False, with the reason in *why, when a
  // kept chunk offset lies before source_start or an atom would not fit its
  // 32-bit size; *head is then unspecified.
  bool Build(std::vector<uint8_t>* head, std::string* why);

private:
  // Where the chunk offsets of one track were written, to be shifted once the
  // head's length is known.
  struct OffsetRun {
    size_t track;
    size_t pos;
    uint32_t count;
    bool wide;
  };
  enum class ShiftResult { kOk, kNarrowOverflow, kBeforeStart };

  bool BuildOnce(std::vector<uint8_t>* head, std::string* why);
  // An upper bound of the head's size, so that it is allocated once.
  size_t EstimateSize() const;
  ShiftResult ShiftOffsets(std::vector<uint8_t>* head, size_t* overflow_track) const;

  void WriteFtyp();
  void WriteMoov();
  void WriteMvhd();
  void WriteTrak(size_t t);
  void WriteEdts(const Mp4Edit& edit, uint64_t cut_units, uint64_t duration);
  void WriteMinf(size_t t);
  void WriteStbl(size_t t);
  void WriteStts(const Mp4Track& track, const Mp4TrackCut& cut);
  void WriteStss(const Mp4Track& track, const Mp4TrackCut& cut);
  void WriteCtts(const Mp4Track& track, const Mp4TrackCut& cut);
  void WriteRunTable(uint32_t fourcc, const Mp4Table& table, size_t entry_size, bool empty,
                     uint32_t entry, uint32_t first_count);
  void WriteStsc(const Mp4Track& track, const Mp4TrackCut& cut);
  void WriteStsz(const Mp4Track& track, const Mp4TrackCut& cut);
  void WriteChunkOffsets(size_t t, const Mp4Track& track, const Mp4TrackCut& cut);
  void WriteMdatHeader();
  // Copies a header atom's payload with its duration field replaced.
  void WriteWithDuration(uint32_t type, const Mp4FullAtom& atom, size_t v0_pos, size_t v1_pos,
                         uint64_t duration);
  void WriteRaw(uint32_t type, std::span<const uint8_t> payload);

  size_t BeginAtom(uint32_t type);
  void EndAtom(size_t start);
  void PutU32(uint32_t v);
  void PutU64(uint64_t v);
  void PutBytes(std::span<const uint8_t> bytes);

  const Mp4HeadPlan& plan_;
  std::vector<bool> wide_offsets_; // per track: write "co64"
  std::vector<OffsetRun> offset_runs_;
  std::vector<uint8_t>* out_ = nullptr;
  bool too_large_ = false; // an atom outgrew its 32-bit size
};

} // namespace vod
