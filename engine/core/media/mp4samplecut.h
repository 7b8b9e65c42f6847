// Where one track's sample tables are cut so that the track starts at a
// given time, and the sample arithmetic behind it.
//
// Samples and chunks are counted from 0 here; the tables on the wire count
// sample numbers ("stss") and chunk numbers ("stsc") from 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/media/mp4atoms.h"

namespace vod {

// The cut of one track. With `empty` set nothing of the track is kept (the
// start lies past its last sample) and the other fields are unused.
struct Mp4TrackCut {
  bool empty = false;
  uint64_t start_sample = 0;     // S: samples skipped
  uint32_t stts_entry = 0;       // first kept "stts" entry
  uint32_t stts_first_count = 0; // its count once the skipped samples are gone
  uint32_t ctts_entry = 0;       // first kept "ctts" entry (= count: none kept)
  uint32_t ctts_first_count = 0;
  uint32_t stsc_entry = 0;        // the "stsc" run that holds the start chunk
  uint32_t start_chunk = 0;       // K
  uint32_t samples_before = 0;    // m: samples of chunk K before S
  uint64_t bytes_before = 0;      // b: their bytes
  uint64_t start_offset = 0;      // source offset of sample S (chunk K's offset + b)
  uint64_t last_chunk_in_run = 0; // last chunk (0-based) of the run holding K
};

// Plans the cut of `track` at `target` (in the track's timescale): the first
// kept sample is the one playing at `target`. Returns false, with the reason
// in *why, when the tables contradict each other (a run table that does not
// cover the samples, chunk numbers out of order, an offset that overflows);
// such a track cannot be cut. The track must be cuttable (IsMp4TrackCuttable).
bool PlanMp4TrackCut(const Mp4Track& track, uint64_t target, Mp4TrackCut* cut, std::string* why);

// As PlanMp4TrackCut, with the first kept sample given by its index (past the
// last sample: an empty cut).
bool PlanMp4TrackCutAtSample(const Mp4Track& track, uint64_t sample, Mp4TrackCut* cut,
                             std::string* why);

// The sample playing at `target` (track units): the one whose decode time is
// at or before it and whose next sample's is after it. Nothing past the end.
std::optional<uint64_t> Mp4SampleAt(const Mp4Table& stts, uint64_t target);

// The sync sample at or before `sample`, where a decoder can start: the
// last "stss" entry not after it (the first entry when all are after it);
// `sample` itself when the track has no "stss" (every sample is one).
uint64_t Mp4SyncSampleAtOrBefore(const Mp4Track& track, uint64_t sample);

// The source offset just past sample `sample`. False, with the reason, when
// the tables do not place it.
bool Mp4SampleEnd(const Mp4Track& track, uint64_t sample, uint64_t* end, std::string* why);

// What Mp4Track::stsc_samples_before holds for `track`: the samples before
// each run of its "stsc", then their total. Empty when the runs do not start
// at chunk 1 and rise, or the track cannot be cut (a seek then walks them,
// or refuses the track, and reports what is wrong).
std::vector<uint64_t> Mp4StscSamplesBefore(const Mp4Track& track);

// Decode time of sample `index` in track units: the sum of the deltas of the
// samples before it (saturating; past the table's end, its total duration).
uint64_t Mp4SampleTime(const Mp4Table& stts, uint64_t index);

// The last sample a player can start decoding at: the last "stss" entry, or
// the last sample when every sample is a sync sample. Nothing for a track
// without samples.
std::optional<uint64_t> Mp4LastSyncSample(const Mp4Track& track);

// Entry `i`, field `field` (0-based u32 column) of a table of u32 columns.
uint32_t Mp4TableU32(const Mp4Table& table, uint32_t entry_size, uint32_t i, uint32_t field);

// Source offset of chunk `i` from "stco" or "co64".
uint64_t Mp4ChunkOffset(const Mp4Track& track, uint32_t i);

} // namespace vod
