#include "engine/core/media/mp4headwriter.h"

#include <limits>

#include "engine/base/byteorder.h"
#include "engine/core/media/mp4reader.h"

namespace vod {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Where the duration field sits in each header atom's payload, by version.
constexpr size_t kMvhdDurationV0 = 16;
constexpr size_t kMvhdDurationV1 = 24;
constexpr size_t kTkhdDurationV0 = 20;
constexpr size_t kTkhdDurationV1 = 28;
constexpr size_t kMdhdDurationV0 = 16;
constexpr size_t kMdhdDurationV1 = 24;

uint64_t SaturatingSub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// timescale x ms / 1000 without overflow: both factors are below 2^32.
uint64_t UnitsForMs(uint32_t timescale, uint32_t ms) {
  return uint64_t{timescale} * ms / 1000;
}

} // namespace

Mp4HeadWriter::Mp4HeadWriter(const Mp4HeadPlan& plan) : plan_(plan) {
  for (const Mp4Track& track : plan_.movie->tracks)
    wide_offsets_.push_back(track.co64);
}

bool Mp4HeadWriter::Build(std::vector<uint8_t>* head, std::string* why) {
  // Each retry widens one more track's offsets, so this ends.
  for (size_t attempt = 0; attempt <= wide_offsets_.size(); ++attempt) {
    if (!BuildOnce(head, why))
      return false;
    size_t overflow_track = 0;
    switch (ShiftOffsets(head, &overflow_track)) {
    case ShiftResult::kOk:
      return true;
    case ShiftResult::kBeforeStart:
      *why = "a kept chunk offset lies before the start offset";
      return false;
    case ShiftResult::kNarrowOverflow:
      wide_offsets_[overflow_track] = true;
      break;
    }
  }
  *why = "chunk offsets do not fit";
  return false;
}

bool Mp4HeadWriter::BuildOnce(std::vector<uint8_t>* head, std::string* why) {
  // One allocation for the whole head: the new moov is the old one less
  // the dropped atoms, plus a run or two per track and widened offsets.
  head->clear();
  head->reserve(EstimateSize());
  out_ = head;
  offset_runs_.clear();
  too_large_ = false;
  WriteFtyp();
  WriteMoov();
  WriteMdatHeader();
  out_ = nullptr;
  if (too_large_) {
    *why = "an atom outgrows its 32-bit size";
    return false;
  }
  return true;
}

size_t Mp4HeadWriter::EstimateSize() const {
  size_t size = 64 + (plan_.ftyp ? plan_.ftyp->size() : 0) + plan_.movie->mvhd.payload.size();
  for (const Mp4Track& t : plan_.movie->tracks) {
    size += 256 + t.tkhd.payload.size() + t.mdhd.payload.size() + t.media_header.size() +
            (t.hdlr ? t.hdlr->size() : 0) + (t.dinf ? t.dinf->size() : 0) +
            (t.stsd ? t.stsd->size() : 0) + t.stts.entries.size() + t.stss.entries.size() +
            t.ctts.entries.size() + t.stsc.entries.size() + t.stsz.entries.size() +
            size_t{t.chunk_offsets.count} * kCo64EntrySize;
  }
  return size;
}

Mp4HeadWriter::ShiftResult Mp4HeadWriter::ShiftOffsets(std::vector<uint8_t>* head,
                                                       size_t* overflow_track) const {
  // New offset = old - source_start + head length. Checking old >= start
  // first keeps every step unsigned and in range.
  const uint64_t start = plan_.source_start;
  const uint64_t length = head->size();
  for (const OffsetRun& run : offset_runs_) {
    uint8_t* p = head->data() + run.pos;
    const size_t step = run.wide ? kCo64EntrySize : kStcoEntrySize;
    for (uint32_t i = 0; i < run.count; ++i, p += step) {
      const uint64_t old = run.wide ? LoadBE64(p) : LoadBE32(p);
      if (old < start)
        return ShiftResult::kBeforeStart;
      const uint64_t moved = old - start + length;
      if (moved < length) // wrapped: no file has such an offset
        return ShiftResult::kBeforeStart;
      if (run.wide) {
        StoreBE64(p, moved);
      } else if (moved > kU32Max) {
        *overflow_track = run.track;
        return ShiftResult::kNarrowOverflow;
      } else {
        StoreBE32(p, static_cast<uint32_t>(moved));
      }
    }
  }
  return ShiftResult::kOk;
}

void Mp4HeadWriter::WriteFtyp() {
  if (plan_.ftyp)
    WriteRaw(FourCC("ftyp"), *plan_.ftyp);
}

void Mp4HeadWriter::WriteMoov() {
  const size_t moov = BeginAtom(FourCC("moov"));
  WriteMvhd();
  for (size_t t = 0; t < plan_.movie->tracks.size(); ++t)
    WriteTrak(t);
  EndAtom(moov);
}

void Mp4HeadWriter::WriteMvhd() {
  const Mp4Movie& movie = *plan_.movie;
  const uint64_t duration =
      SaturatingSub(movie.duration, UnitsForMs(movie.timescale, plan_.seek_ms));
  WriteWithDuration(FourCC("mvhd"), movie.mvhd, kMvhdDurationV0, kMvhdDurationV1, duration);
}

void Mp4HeadWriter::WriteTrak(size_t t) {
  const Mp4Movie& movie = *plan_.movie;
  const Mp4Track& track = movie.tracks[t];
  const size_t trak = BeginAtom(FourCC("trak"));
  const uint64_t cut_units = UnitsForMs(movie.timescale, plan_.seek_ms);
  const uint64_t duration = SaturatingSub(track.tkhd_duration, cut_units);
  WriteWithDuration(FourCC("tkhd"), track.tkhd, kTkhdDurationV0, kTkhdDurationV1, duration);
  if (track.edit.present && !(*plan_.cuts)[t].empty)
    WriteEdts(track.edit, cut_units, duration);
  const size_t mdia = BeginAtom(FourCC("mdia"));
  WriteWithDuration(FourCC("mdhd"), track.mdhd, kMdhdDurationV0, kMdhdDurationV1,
                    SaturatingSub(track.mdhd_duration, UnitsForMs(track.timescale, plan_.seek_ms)));
  WriteRaw(FourCC("hdlr"), *track.hdlr);
  WriteMinf(t);
  EndAtom(mdia);
  EndAtom(trak);
}

// The edit keeps its media time: every track is cut at about the same
// decode time, so the shift it describes (B-frame or encoder delay) still
// lines the tracks up. What is left of an empty edit stays before it.
void Mp4HeadWriter::WriteEdts(const Mp4Edit& edit, uint64_t cut_units, uint64_t duration) {
  const uint64_t empty = SaturatingSub(edit.empty_duration, cut_units);
  const uint64_t played = SaturatingSub(duration, empty);
  const bool wide = duration > kU32Max || edit.media_time > 0x7FFFFFFF;
  const size_t edts = BeginAtom(FourCC("edts"));
  const size_t elst = BeginAtom(FourCC("elst"));
  PutU32(wide ? 0x01000000 : 0);
  PutU32(empty > 0 ? 2 : 1);
  auto put_entry = [&](uint64_t length, int64_t media_time) {
    if (wide) {
      PutU64(length);
      PutU64(static_cast<uint64_t>(media_time));
    } else {
      PutU32(static_cast<uint32_t>(length));
      PutU32(static_cast<uint32_t>(media_time));
    }
    PutU32(0x00010000); // rate 1.0
  };
  if (empty > 0)
    put_entry(empty, -1);
  put_entry(played, edit.media_time);
  EndAtom(elst);
  EndAtom(edts);
}

void Mp4HeadWriter::WriteMinf(size_t t) {
  const Mp4Track& track = plan_.movie->tracks[t];
  const size_t minf = BeginAtom(FourCC("minf"));
  if (track.kind != Mp4TrackKind::kOther)
    WriteRaw(track.media_header_type, track.media_header);
  if (track.dinf)
    WriteRaw(FourCC("dinf"), *track.dinf);
  WriteStbl(t);
  EndAtom(minf);
}

void Mp4HeadWriter::WriteStbl(size_t t) {
  const Mp4Track& track = plan_.movie->tracks[t];
  const Mp4TrackCut& cut = (*plan_.cuts)[t];
  const size_t stbl = BeginAtom(FourCC("stbl"));
  WriteRaw(FourCC("stsd"), *track.stsd);
  WriteStts(track, cut);
  if (track.stss.present)
    WriteStss(track, cut);
  if (track.ctts.present)
    WriteCtts(track, cut);
  WriteStsc(track, cut);
  WriteStsz(track, cut);
  WriteChunkOffsets(t, track, cut);
  EndAtom(stbl);
}

void Mp4HeadWriter::WriteStts(const Mp4Track& track, const Mp4TrackCut& cut) {
  WriteRunTable(FourCC("stts"), track.stts, kSttsEntrySize, cut.empty, cut.stts_entry,
                cut.stts_first_count);
}

void Mp4HeadWriter::WriteStss(const Mp4Track& track, const Mp4TrackCut& cut) {
  const Mp4Table& stss = track.stss;
  const size_t atom = BeginAtom(FourCC("stss"));
  PutU32(stss.version_flags);
  const size_t count_pos = out_->size();
  PutU32(0);
  uint32_t kept = 0;
  // Sample numbers up to S name skipped samples; the rest move down by S.
  for (uint32_t i = 0; i < stss.count && !cut.empty; ++i) {
    const uint64_t number = Mp4TableU32(stss, kStssEntrySize, i, 0);
    if (number > cut.start_sample) {
      PutU32(static_cast<uint32_t>(number - cut.start_sample));
      ++kept;
    }
  }
  StoreBE32(out_->data() + count_pos, kept);
  EndAtom(atom);
}

void Mp4HeadWriter::WriteCtts(const Mp4Track& track, const Mp4TrackCut& cut) {
  WriteRunTable(FourCC("ctts"), track.ctts, kCttsEntrySize, cut.empty, cut.ctts_entry,
                cut.ctts_first_count);
}

// A (count, value) run table cut at run `entry`, whose first run keeps
// `first_count` samples; the runs after it are copied as they are.
void Mp4HeadWriter::WriteRunTable(uint32_t fourcc, const Mp4Table& table, size_t entry_size,
                                  bool empty, uint32_t entry, uint32_t first_count) {
  const size_t atom = BeginAtom(fourcc);
  PutU32(table.version_flags);
  if (empty || entry >= table.count) {
    PutU32(0);
  } else {
    PutU32(table.count - entry);
    PutU32(first_count);
    PutU32(Mp4TableU32(table, entry_size, entry, 1));
    PutBytes(table.entries.subspan(size_t{entry + 1} * entry_size));
  }
  EndAtom(atom);
}

// The start chunk K becomes chunk 1. When the start sample is not the first
// of its chunk, chunk 1 holds only the n - m samples from S on, which needs a
// run of its own unless K is the last chunk of its run.
void Mp4HeadWriter::WriteStsc(const Mp4Track& track, const Mp4TrackCut& cut) {
  const Mp4Table& stsc = track.stsc;
  const size_t atom = BeginAtom(FourCC("stsc"));
  PutU32(stsc.version_flags);
  if (cut.empty) {
    PutU32(0);
    EndAtom(atom);
    return;
  }
  const size_t count_pos = out_->size();
  PutU32(0);
  const uint32_t k = cut.start_chunk;
  const uint32_t per_chunk = Mp4TableU32(stsc, kStscEntrySize, cut.stsc_entry, 1);
  const uint32_t description = Mp4TableU32(stsc, kStscEntrySize, cut.stsc_entry, 2);
  uint32_t runs = 0;
  auto put_run = [&](uint32_t first_chunk, uint32_t samples) {
    PutU32(first_chunk);
    PutU32(samples);
    PutU32(description);
    ++runs;
  };
  if (cut.samples_before == 0) {
    put_run(1, per_chunk);
  } else {
    put_run(1, per_chunk - cut.samples_before);
    if (cut.last_chunk_in_run > k)
      put_run(2, per_chunk);
  }
  // The later runs as they are, with their first chunks moved down by K.
  const size_t rest = out_->size();
  PutBytes(stsc.entries.subspan(size_t{cut.stsc_entry + 1} * kStscEntrySize));
  for (uint8_t* p = out_->data() + rest; p < out_->data() + out_->size(); p += kStscEntrySize)
    StoreBE32(p, LoadBE32(p) - k);
  runs += stsc.count - cut.stsc_entry - 1;
  StoreBE32(out_->data() + count_pos, runs);
  EndAtom(atom);
}

void Mp4HeadWriter::WriteStsz(const Mp4Track& track, const Mp4TrackCut& cut) {
  const Mp4SampleSizes& stsz = track.stsz;
  const size_t atom = BeginAtom(FourCC("stsz"));
  PutU32(stsz.version_flags);
  PutU32(stsz.sample_size);
  const uint64_t kept = stsz.count - cut.start_sample; // start_sample <= count
  PutU32(static_cast<uint32_t>(kept));
  if (stsz.sample_size == 0 && kept > 0)
    PutBytes(stsz.entries.subspan(static_cast<size_t>(cut.start_sample) * kStszEntrySize));
  EndAtom(atom);
}

// Written with the source offsets (chunk K's moved to the start sample);
// ShiftOffsets moves them into the new file once the head's length is known.
void Mp4HeadWriter::WriteChunkOffsets(size_t t, const Mp4Track& track, const Mp4TrackCut& cut) {
  const bool wide = wide_offsets_[t];
  const size_t atom = BeginAtom(wide ? FourCC("co64") : FourCC("stco"));
  PutU32(track.chunk_offsets.version_flags);
  const uint32_t count = cut.empty ? 0 : track.chunk_offsets.count - cut.start_chunk;
  PutU32(count);
  offset_runs_.push_back(OffsetRun{t, out_->size(), count, wide});
  if (count > 0 && wide == track.co64) {
    // Same width: copy, then move the first chunk's offset to the start sample.
    const size_t first = out_->size();
    const size_t step = wide ? kCo64EntrySize : kStcoEntrySize;
    PutBytes(track.chunk_offsets.entries.subspan(size_t{cut.start_chunk} * step));
    if (wide)
      StoreBE64(out_->data() + first, cut.start_offset);
    else if (cut.start_offset > kU32Max)
      too_large_ = true;
    else
      StoreBE32(out_->data() + first, static_cast<uint32_t>(cut.start_offset));
    EndAtom(atom);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = i == 0 ? cut.start_offset : Mp4ChunkOffset(track, cut.start_chunk + i);
    if (wide) {
      PutU64(offset);
    } else if (offset > kU32Max) {
      // Only a "co64" source can hold such an offset, and those stay wide.
      too_large_ = true;
      PutU32(0);
    } else {
      PutU32(static_cast<uint32_t>(offset));
    }
  }
  EndAtom(atom);
}

void Mp4HeadWriter::WriteMdatHeader() {
  const uint64_t payload = plan_.source_end - plan_.source_start;
  if (payload >= kLargeMdatPayload) {
    PutU32(1);
    PutU32(FourCC("mdat"));
    PutU64(payload + 16);
  } else {
    PutU32(static_cast<uint32_t>(payload + 8));
    PutU32(FourCC("mdat"));
  }
}

void Mp4HeadWriter::WriteWithDuration(uint32_t type, const Mp4FullAtom& atom, size_t v0_pos,
                                      size_t v1_pos, uint64_t duration) {
  const size_t start = BeginAtom(type);
  const size_t payload_pos = out_->size();
  PutBytes(atom.payload);
  uint8_t* field = out_->data() + payload_pos + (atom.version == 1 ? v1_pos : v0_pos);
  if (atom.version == 1)
    StoreBE64(field, duration);
  else
    StoreBE32(field, static_cast<uint32_t>(duration)); // never above the u32 it came from
  EndAtom(start);
}

void Mp4HeadWriter::WriteRaw(uint32_t type, std::span<const uint8_t> payload) {
  const size_t start = BeginAtom(type);
  PutBytes(payload);
  EndAtom(start);
}

size_t Mp4HeadWriter::BeginAtom(uint32_t type) {
  const size_t start = out_->size();
  PutU32(0);
  PutU32(type);
  return start;
}

void Mp4HeadWriter::EndAtom(size_t start) {
  const uint64_t size = out_->size() - start;
  if (size > kU32Max) {
    too_large_ = true;
    return;
  }
  StoreBE32(out_->data() + start, static_cast<uint32_t>(size));
}

void Mp4HeadWriter::PutU32(uint32_t v) {
  const size_t at = out_->size();
  out_->resize(at + 4);
  StoreBE32(out_->data() + at, v);
}

void Mp4HeadWriter::PutU64(uint64_t v) {
  const size_t at = out_->size();
  out_->resize(at + 8);
  StoreBE64(out_->data() + at, v);
}

void Mp4HeadWriter::PutBytes(std::span<const uint8_t> bytes) {
  out_->insert(out_->end(), bytes.begin(), bytes.end());
}

} // namespace vod
