// MP4 files made in memory for tests, and an independent reading of any MP4
// into its samples, so that a rewritten file can be checked sample by sample
// against its source.
//
// The builder lays out ftyp, [free], moov, mdat (or ftyp, mdat, moov) with
// chunks of the tracks interleaved and every sample filled with bytes that
// tell it apart from every other sample.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vod::test {

struct SyntheticTrack {
  bool video = true; // "vide"/"vmhd", else "soun"/"smhd"
  uint32_t timescale = 1000;
  std::vector<uint32_t> sizes;  // one per sample (when constant_size is 0)
  uint32_t constant_size = 0;   // non-zero: "stsz" with one size ...
  uint32_t sample_count = 0;    // ... for this many samples
  uint32_t delta = 40;          // duration of every sample ...
  std::vector<uint32_t> deltas; // ... unless given one per sample
  std::vector<uint32_t> cts;    // composition offsets per sample; empty: no "ctts"
  bool has_stss = false;
  std::vector<uint32_t> sync;                // sync sample numbers (from 1)
  std::vector<uint32_t> chunk_pattern = {1}; // samples per chunk, repeated
  bool co64 = false;
  bool version1 = false;    // tkhd and mdhd version 1
  uint64_t base_offset = 0; // added to every chunk offset (64-bit files)

  uint32_t count() const;
  uint32_t SizeOf(uint32_t i) const;
  uint32_t DeltaOf(uint32_t i) const;
};

struct SyntheticMovie {
  uint32_t timescale = 1000;
  bool mvhd_version1 = false;
  std::vector<SyntheticTrack> tracks;
  bool moov_last = false;
  uint64_t free_before_moov = 0; // total size of a "free" atom before "moov" (0: none)
  bool large_mdat = false;       // write the mdat header with a 64-bit size
};

// A video track at 25 frames per second (timescale 12800): a sync sample
// every `gop` frames, larger than the frames between, and composition offsets
// as B-frames give them; `pattern` samples per chunk, repeated.
SyntheticTrack SyntheticVideo(uint32_t frames, std::vector<uint32_t> pattern, uint32_t gop = 10);
// An AAC-like audio track: 1024 samples per frame at 44100.
SyntheticTrack SyntheticAudio(uint32_t frames, std::vector<uint32_t> pattern);

// The whole file. Throws nothing; the description must be consistent (sizes
// and deltas per sample, chunk pattern without zeros).
std::vector<uint8_t> BuildSyntheticMp4(const SyntheticMovie& movie);

// A full atom of `type` around `payload`.
std::vector<uint8_t> Mp4Atom(const std::string& type, std::span<const uint8_t> payload);

// Payloads of every atom at `path` ("moov/trak/mdia/minf/stbl/stsc"), in file
// order, found by walking the atom sizes.
std::vector<std::span<const uint8_t>> FindMp4Atoms(std::span<const uint8_t> file,
                                                   const std::string& path);

struct MappedSample {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint64_t dts = 0;
  uint32_t duration = 0; // its "stts" delta
  uint32_t cts = 0;
  bool sync = true;
};

struct MappedTrack {
  uint32_t timescale = 0;
  uint64_t mdhd_duration = 0;
  uint64_t tkhd_duration = 0;
  bool has_stss = false;
  std::vector<MappedSample> samples;
};

struct MappedMovie {
  bool ok = false;
  std::string error;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  std::vector<MappedTrack> tracks;
};

// Reads every track's samples (offset, size, decode time, composition offset,
// sync flag) from the tables of the first "moov" of `file`.
MappedMovie MapMp4Samples(std::span<const uint8_t> file);

} // namespace vod::test
