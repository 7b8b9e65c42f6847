#include "engine/core/media/mp4samplecut.h"

#include <algorithm>
#include <limits>

#include "engine/base/byteorder.h"

namespace vod {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}

// Finds the "stts" entry holding sample `sample`. False past the last entry.
bool CutSttsAtSample(const Mp4Table& stts, uint64_t sample, Mp4TrackCut* cut) {
  uint64_t skipped = 0;
  for (uint32_t i = 0; i < stts.count; ++i) {
    const uint32_t count = Mp4TableU32(stts, kSttsEntrySize, i, 0);
    if (sample - skipped >= count) {
      skipped += count;
      continue;
    }
    cut->start_sample = sample;
    cut->stts_entry = i;
    cut->stts_first_count = count - static_cast<uint32_t>(sample - skipped);
    return true;
  }
  return false;
}

void CutCtts(const Mp4Table& ctts, uint64_t skip, Mp4TrackCut* cut) {
  cut->ctts_entry = ctts.count;
  for (uint32_t i = 0; i < ctts.count; ++i) {
    const uint32_t count = Mp4TableU32(ctts, kCttsEntrySize, i, 0);
    if (count <= skip) {
      skip -= count;
      continue;
    }
    cut->ctts_entry = i;
    cut->ctts_first_count = count - static_cast<uint32_t>(skip);
    return;
  }
}

// The chunks of stsc run `i` (1-based, [first, last]) and its samples per
// chunk. False when the runs do not start at chunk 1 and rise strictly; a
// run reaching past the last chunk is cut at it.
struct StscRun {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t per_chunk = 0;
  uint64_t samples() const { return (last >= first ? last - first + 1 : 0) * per_chunk; }
};

bool ReadStscRun(const Mp4Track& track, uint32_t i, StscRun* run) {
  const Mp4Table& stsc = track.stsc;
  const uint64_t chunk_count = track.chunk_offsets.count;
  run->first = Mp4TableU32(stsc, kStscEntrySize, i, 0);
  run->per_chunk = Mp4TableU32(stsc, kStscEntrySize, i, 1); // both below 2^32
  const uint64_t next =
      i + 1 < stsc.count ? Mp4TableU32(stsc, kStscEntrySize, i + 1, 0) : chunk_count + 1;
  if ((i == 0 && run->first != 1) || next <= run->first)
    return false;
  run->last = (next > chunk_count + 1 ? chunk_count + 1 : next) - 1;
  return true;
}

void PlaceInRun(const StscRun& run, uint32_t i, uint64_t rest, Mp4TrackCut* cut) {
  // rest < chunks * per_chunk, so per_chunk > 0.
  cut->stsc_entry = i;
  cut->start_chunk = static_cast<uint32_t>(run.first - 1 + rest / run.per_chunk);
  cut->samples_before = static_cast<uint32_t>(rest % run.per_chunk);
  cut->last_chunk_in_run = run.last - 1;
}

// Finds chunk K holding sample S through the runs of "stsc": by bisection
// over the samples before each run when they were worked out, else by
// walking the runs.
bool LocateChunk(const Mp4Track& track, uint64_t sample, Mp4TrackCut* cut, std::string* why) {
  const std::vector<uint64_t>& before = track.stsc_samples_before;
  StscRun run;
  if (before.size() == size_t{track.stsc.count} + 1) {
    if (sample < before.back()) {
      // The last run starting at or before the sample: it holds it (empty
      // runs share their start with the run after them).
      const auto at = std::upper_bound(before.begin(), before.end() - 1, sample);
      const uint32_t i = static_cast<uint32_t>(at - before.begin() - 1);
      if (ReadStscRun(track, i, &run)) {
        PlaceInRun(run, i, sample - before[i], cut);
        return true;
      }
    }
  } else {
    uint64_t rest = sample;
    for (uint32_t i = 0; i < track.stsc.count; ++i) {
      if (!ReadStscRun(track, i, &run)) {
        *why = "stsc runs out of order";
        return false;
      }
      if (rest >= run.samples()) {
        rest -= run.samples();
        continue;
      }
      PlaceInRun(run, i, rest, cut);
      return true;
    }
  }
  *why = "stsc describes fewer samples than stsz";
  return false;
}

// The cut at `sample` without its "ctts" part.
bool PlanCut(const Mp4Track& track, uint64_t sample, Mp4TrackCut* cut, std::string* why);

bool BytesBefore(const Mp4SampleSizes& stsz, uint64_t sample, uint32_t m, uint64_t* bytes) {
  if (stsz.sample_size != 0) {
    *bytes = uint64_t{stsz.sample_size} * m;
    return true;
  }
  uint64_t sum = 0;
  for (uint64_t s = sample - m; s < sample; ++s)
    sum += LoadBE32(&stsz.entries[static_cast<size_t>(s) * kStszEntrySize]);
  *bytes = sum;
  return true;
}

} // namespace

uint32_t Mp4TableU32(const Mp4Table& table, uint32_t entry_size, uint32_t i, uint32_t field) {
  return LoadBE32(&table.entries[size_t{i} * entry_size + size_t{field} * 4]);
}

std::vector<uint64_t> Mp4StscSamplesBefore(const Mp4Track& track) {
  std::string why;
  if (!IsMp4TrackCuttable(track, &why) ||
      track.stsc.entries.size() / kStscEntrySize < track.stsc.count)
    return {}; // never cut, or reported when it is
  std::vector<uint64_t> before;
  before.reserve(size_t{track.stsc.count} + 1);
  uint64_t total = 0;
  for (uint32_t i = 0; i < track.stsc.count; ++i) {
    StscRun run;
    if (!ReadStscRun(track, i, &run))
      return {};
    before.push_back(total);
    total += run.samples(); // the runs share out fewer than 2^32 chunks: no overflow
  }
  before.push_back(total);
  return before;
}

uint64_t Mp4ChunkOffset(const Mp4Track& track, uint32_t i) {
  if (track.co64)
    return LoadBE64(&track.chunk_offsets.entries[size_t{i} * kCo64EntrySize]);
  return Mp4TableU32(track.chunk_offsets, kStcoEntrySize, i, 0);
}

uint64_t Mp4SampleTime(const Mp4Table& stts, uint64_t index) {
  uint64_t time = 0;
  for (uint32_t i = 0; i < stts.count; ++i) {
    const uint32_t count = Mp4TableU32(stts, kSttsEntrySize, i, 0);
    const uint32_t delta = Mp4TableU32(stts, kSttsEntrySize, i, 1);
    if (index < count)
      return SaturatingAdd(time, index * delta);
    index -= count;
    time = SaturatingAdd(time, uint64_t{count} * delta);
  }
  return time;
}

std::optional<uint64_t> Mp4LastSyncSample(const Mp4Track& track) {
  const uint64_t samples = track.stsz.count;
  if (samples == 0)
    return std::nullopt;
  if (track.stss.present && track.stss.count > 0) {
    const uint64_t number = Mp4TableU32(track.stss, kStssEntrySize, track.stss.count - 1, 0);
    if (number >= 1 && number <= samples)
      return number - 1;
  }
  return samples - 1;
}

std::optional<uint64_t> Mp4SampleAt(const Mp4Table& stts, uint64_t target) {
  uint64_t skipped = 0;
  for (uint32_t i = 0; i < stts.count; ++i) {
    const uint32_t count = Mp4TableU32(stts, kSttsEntrySize, i, 0);
    const uint32_t delta = Mp4TableU32(stts, kSttsEntrySize, i, 1);
    const uint64_t span = uint64_t{count} * delta;
    if (target >= span) {
      target -= span;
      skipped += count;
      continue;
    }
    return skipped + target / delta; // span > target >= 0, so delta > 0
  }
  return std::nullopt;
}

uint64_t Mp4SyncSampleAtOrBefore(const Mp4Track& track, uint64_t sample) {
  const Mp4Table& stss = track.stss;
  if (!stss.present || stss.count == 0)
    return sample; // every sample is a sync sample
  // Sample numbers rise; the last one not above sample + 1 wins. A table
  // whose first entry lies after the sample gives that first sync sample:
  // the earliest point a decoder can start at.
  uint32_t lo = 0;
  uint32_t hi = stss.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (Mp4TableU32(stss, kStssEntrySize, mid, 0) <= sample + 1)
      lo = mid + 1;
    else
      hi = mid;
  }
  const uint32_t pick = lo == 0 ? 0 : lo - 1;
  const uint64_t number = Mp4TableU32(stss, kStssEntrySize, pick, 0);
  return number >= 1 && number <= track.stsz.count ? number - 1 : sample;
}

bool PlanMp4TrackCut(const Mp4Track& track, uint64_t target, Mp4TrackCut* cut, std::string* why) {
  const std::optional<uint64_t> sample = Mp4SampleAt(track.stts, target);
  return PlanMp4TrackCutAtSample(track, sample.value_or(track.stsz.count), cut, why);
}

bool PlanMp4TrackCutAtSample(const Mp4Track& track, uint64_t sample, Mp4TrackCut* cut,
                             std::string* why) {
  if (!PlanCut(track, sample, cut, why))
    return false;
  if (!cut->empty && track.ctts.present)
    CutCtts(track.ctts, cut->start_sample, cut);
  return true;
}

bool Mp4SampleEnd(const Mp4Track& track, uint64_t sample, uint64_t* end, std::string* why) {
  // Where a sample lies needs no composition offsets: their table, as long
  // as the samples, is not walked.
  Mp4TrackCut cut;
  if (!PlanCut(track, sample, &cut, why))
    return false;
  if (cut.empty) {
    *why = "no such sample";
    return false;
  }
  const uint64_t size =
      track.stsz.sample_size != 0
          ? track.stsz.sample_size
          : LoadBE32(&track.stsz.entries[static_cast<size_t>(sample) * kStszEntrySize]);
  *end = SaturatingAdd(cut.start_offset, size);
  return true;
}

namespace {

bool PlanCut(const Mp4Track& track, uint64_t sample, Mp4TrackCut* cut, std::string* why) {
  *cut = Mp4TrackCut{};
  const uint64_t samples = track.stsz.count;
  if (sample >= samples || !CutSttsAtSample(track.stts, sample, cut)) {
    *cut = Mp4TrackCut{};
    cut->empty = true;
    cut->start_sample = samples;
    return true;
  }
  const uint64_t s = cut->start_sample;
  if (!LocateChunk(track, s, cut, why))
    return false;
  if (cut->start_chunk >= track.chunk_offsets.count) {
    *why = "start chunk past the chunk offsets";
    return false;
  }
  BytesBefore(track.stsz, s, cut->samples_before, &cut->bytes_before);
  const uint64_t chunk_offset = Mp4ChunkOffset(track, cut->start_chunk);
  if (cut->bytes_before > kU64Max - chunk_offset) {
    *why = "chunk offset overflows";
    return false;
  }
  cut->start_offset = chunk_offset + cut->bytes_before;
  return true;
}

} // namespace

} // namespace vod
