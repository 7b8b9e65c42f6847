// The part of an MP4 "moov" atom that a seek rewrite understands, read into
// views of the caller's bytes.
//
// Invariants: every span points into the bytes handed to ReadMp4Moov and is
// valid only as long as they are; every table's `entries` holds exactly
// `count` entries of its fixed size (a table whose count does not fit its atom
// marks the track malformed instead of being kept); a reader that runs past
// its atom leaves the atom out and marks its owner malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vod {

// A full-atom table: version/flags, u32 count, then `count` fixed-size entries.
struct Mp4Table {
  bool present = false;
  uint32_t version_flags = 0;
  uint32_t count = 0;
  std::span<const uint8_t> entries;
};

// "stsz": one size for every sample (sample_size != 0, no entries), or one u32
// entry per sample.
struct Mp4SampleSizes {
  bool present = false;
  uint32_t version_flags = 0;
  uint32_t sample_size = 0;
  uint32_t count = 0;
  std::span<const uint8_t> entries;
};

// A version-dependent header atom kept as its raw payload.
struct Mp4FullAtom {
  bool present = false;
  uint8_t version = 0;
  std::span<const uint8_t> payload;
};

// The track's edit list when it is the plain kind encoders write: an
// optional empty edit (the track starts late) and one edit at normal rate
// that starts presentation `media_time` into the media (the B-frame delay of
// video, the encoder delay of AAC). Other lists are not kept.
struct Mp4Edit {
  bool present = false;
  uint64_t empty_duration = 0; // movie timescale
  int64_t media_time = 0;      // track timescale, >= 0
};

enum class Mp4TrackKind { kOther, kVideo, kAudio };

struct Mp4Track {
  Mp4FullAtom tkhd;
  uint64_t tkhd_duration = 0; // movie timescale
  Mp4Edit edit;
  Mp4FullAtom mdhd;
  uint32_t timescale = 0;
  uint64_t mdhd_duration = 0; // track timescale
  std::optional<std::span<const uint8_t>> hdlr;
  uint32_t handler = 0;
  Mp4TrackKind kind = Mp4TrackKind::kOther;
  uint32_t media_header_type = 0; // "vmhd" or "smhd" when kind is set
  std::span<const uint8_t> media_header;
  std::optional<std::span<const uint8_t>> dinf;
  std::optional<std::span<const uint8_t>> stsd;
  Mp4Table stts; // {u32 count, u32 delta}
  Mp4Table stss; // {u32 sample number}
  Mp4Table ctts; // {u32 count, u32 offset}
  Mp4Table stsc; // {u32 first chunk, u32 samples per chunk, u32 description}
  Mp4SampleSizes stsz;
  Mp4Table chunk_offsets; // "stco" {u32} or "co64" {u64}
  bool co64 = false;
  bool malformed = false;
  // Samples before each "stsc" run and, last, their total, when worked out
  // ahead (Mp4Index does: a lecture has tens of thousands of runs, and each
  // seek would walk them); empty: walked at each seek.
  std::vector<uint64_t> stsc_samples_before;
};

struct Mp4Movie {
  Mp4FullAtom mvhd;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  std::vector<Mp4Track> tracks;
  bool malformed = false;
};

// The most "trak" atoms read from one "moov"; a movie with more is malformed.
// Real files carry a handful; the limit keeps a crafted moov of tiny empty
// tracks from costing memory out of proportion to its size.
inline constexpr size_t kMaxMp4Tracks = 64;

// Entry sizes of the tables, in bytes.
inline constexpr uint32_t kSttsEntrySize = 8;
inline constexpr uint32_t kStssEntrySize = 4;
inline constexpr uint32_t kCttsEntrySize = 8;
inline constexpr uint32_t kStscEntrySize = 12;
inline constexpr uint32_t kStszEntrySize = 4;
inline constexpr uint32_t kStcoEntrySize = 4;
inline constexpr uint32_t kCo64EntrySize = 8;

// Reads the payload of a "moov" atom (its header excluded) into `movie`, which
// it fills from scratch. Only the atoms a rewrite keeps are read; others are
// skipped by their size. Never fails as a whole: what could not be read shows
// as absent atoms and malformed flags.
void ReadMp4Moov(std::span<const uint8_t> payload, Mp4Movie* movie);

// True when the track has every atom a cut needs and all of them were read
// whole; otherwise false with the reason in *why.
bool IsMp4TrackCuttable(const Mp4Track& track, std::string* why);

} // namespace vod
