#include "engine/core/media/mp4file.h"

#include <algorithm>
#include <limits>

#include "engine/base/logging.h"
#include "engine/core/media/mp4atoms.h"
#include "engine/core/media/mp4headwriter.h"
#include "engine/core/media/mp4reader.h"
#include "engine/core/media/mp4samplecut.h"

namespace vod {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// ceil(units x 1000 / timescale), capped at the u32 maximum, in steps that
// cannot overflow.
uint64_t CeilMs(uint64_t units, uint32_t timescale) {
  const uint64_t whole = units / timescale;
  const uint64_t part = units % timescale;
  if (whole >= kU32Max / 1000)
    return kU32Max;
  const uint64_t ms = whole * 1000 + (part * 1000 + timescale - 1) / timescale;
  return std::min(ms, kU32Max);
}

// The latest start that still leaves a sync sample to show: that of the
// first video track with samples, or without one the earliest over all
// tracks with samples.
uint32_t ClampSeekMs(const Mp4Movie& movie, uint32_t seek_ms) {
  std::optional<uint64_t> limit;
  auto limit_of = [](const Mp4Track& t) -> std::optional<uint64_t> {
    const auto sample = Mp4LastSyncSample(t);
    if (!sample)
      return std::nullopt;
    return CeilMs(Mp4SampleTime(t.stts, *sample), t.timescale);
  };
  for (const Mp4Track& t : movie.tracks) {
    if (t.kind == Mp4TrackKind::kVideo && (limit = limit_of(t)))
      break;
  }
  if (!limit) {
    for (const Mp4Track& t : movie.tracks) {
      const auto l = limit_of(t);
      if (l && (!limit || *l < *limit))
        limit = l;
    }
  }
  if (limit && *limit < seek_ms)
    return static_cast<uint32_t>(*limit);
  return seek_ms;
}

} // namespace

// What the top-level walk found; spans point into buffer_.
struct CMp4File::TopLevel {
  std::optional<std::span<const uint8_t>> ftyp;
  std::optional<std::span<const uint8_t>> moov;
  uint64_t mdat_offset = 0;
  uint64_t mdat_size = 0;
};

CMp4File::CMp4File(uint64_t max_head_bytes) : max_head_bytes_(max_head_bytes) {}

CMp4File::~CMp4File() = default;

void CMp4File::AddData(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool CMp4File::IsReady() const {
  if (gave_up_ || buffer_.size() > max_head_bytes_)
    return true;
  return file_size_ != 0 && file_size_ < kWholeFileLimit && buffer_.size() >= file_size_;
}

uint32_t CMp4File::ByteRate() const {
  if (movie_timescale_ == 0)
    return 0;
  const uint64_t seconds = movie_duration_ / movie_timescale_;
  if (seconds == 0)
    return 0;
  return static_cast<uint32_t>(std::min(file_size_ / seconds, kU32Max));
}

void CMp4File::WriteHead(std::vector<uint8_t>* out) const {
  if (resolved_)
    out->insert(out->end(), head_.begin(), head_.end());
}

Mp4SeekResult CMp4File::Seek(uint32_t seek_ms, uint64_t* needed) {
  *needed = 0;
  resolved_ = false;
  gave_up_ = false;
  head_.clear();
  source_start_ = source_end_ = total_length_ = 0;
  header_bytes_ = 0;
  effective_seek_ms_ = seek_ms;
  if (buffer_.empty())
    return Mp4SeekResult::kNoData;

  TopLevel top;
  const Mp4SeekResult scanned = ScanTopLevel(&top, needed);
  if (scanned != Mp4SeekResult::kResolved)
    return scanned;
  if (!top.moov)
    return Unresolved("no moov before mdat");

  Mp4Movie movie;
  ReadMp4Moov(*top.moov, &movie);
  movie_timescale_ = movie.timescale;
  movie_duration_ = movie.duration;
  std::string why;
  if (!Layout(top, movie, &why))
    return Unresolved(why);
  resolved_ = true;
  return Mp4SeekResult::kResolved;
}

// Walks the top-level atoms up to "mdat". Returns kResolved when "mdat" was
// reached with every atom before it buffered whole.
Mp4SeekResult CMp4File::ScanTopLevel(TopLevel* top, uint64_t* needed) {
  const bool whole_file = file_size_ != 0 && buffer_.size() >= file_size_;
  const std::span<const uint8_t> bytes(buffer_.data(), buffer_.size());
  uint64_t pos = 0;
  for (;;) {
    if (whole_file && pos >= file_size_)
      return Unresolved("no mdat in the file");
    const uint64_t to_end = file_size_ > pos ? file_size_ - pos : 0;
    Mp4AtomHeader h;
    uint64_t need = 0;
    const auto status =
        ReadMp4AtomHeader(bytes.subspan(static_cast<size_t>(pos)), to_end, &h, &need);
    if (status == Mp4HeaderStatus::kShort) {
      if (whole_file || pos > max_head_bytes_)
        return Unresolved("the head ends inside an atom header");
      *needed = need;
      return Mp4SeekResult::kNeedMore;
    }
    if (status == Mp4HeaderStatus::kInvalid)
      return Unresolved("invalid size of top-level atom " + FourCCText(h.type));
    if (h.type == FourCC("mdat")) {
      top->mdat_offset = pos;
      top->mdat_size = h.size;
      return Mp4SeekResult::kResolved;
    }
    if (h.size > max_head_bytes_ || pos > max_head_bytes_ - h.size)
      return Unresolved(FourCCText(h.type) + " ends past the head limit");
    const uint64_t end = pos + h.size;
    if (file_size_ != 0 && end > file_size_)
      return Unresolved(FourCCText(h.type) + " runs past the end of the file");
    if (end > buffer_.size()) {
      *needed = end - buffer_.size();
      return Mp4SeekResult::kNeedMore;
    }
    header_bytes_ += h.size;
    const auto payload = bytes.subspan(static_cast<size_t>(pos + h.header_size),
                                       static_cast<size_t>(h.size - h.header_size));
    if (h.type == FourCC("ftyp") && !top->ftyp && !top->moov)
      top->ftyp = payload;
    else if (h.type == FourCC("moov") && !top->moov)
      top->moov = payload;
    pos = end;
  }
}

bool CMp4File::Layout(const TopLevel& top, const Mp4Movie& movie, std::string* why) {
  if (movie.malformed || !movie.mvhd.present) {
    *why = movie.malformed ? "malformed moov" : "no mvhd";
    return false;
  }
  for (const Mp4Track& track : movie.tracks) {
    if (!IsMp4TrackCuttable(track, why))
      return false;
  }
  effective_seek_ms_ = ClampSeekMs(movie, effective_seek_ms_);
  std::vector<Mp4TrackCut> cuts(movie.tracks.size());
  std::optional<uint64_t> start;
  for (size_t t = 0; t < movie.tracks.size(); ++t) {
    const Mp4Track& track = movie.tracks[t];
    const uint64_t target = uint64_t{track.timescale} * effective_seek_ms_ / 1000;
    if (!PlanMp4TrackCut(track, target, &cuts[t], why))
      return false;
    if (!cuts[t].empty && (!start || cuts[t].start_offset < *start))
      start = cuts[t].start_offset;
  }
  if (!start) {
    *why = "no samples";
    return false;
  }
  uint64_t end = top.mdat_offset + top.mdat_size; // both from one atom inside the file
  if (end < top.mdat_offset)
    end = std::numeric_limits<uint64_t>::max();
  if (file_size_ != 0)
    end = std::min(end, file_size_);
  if (*start >= end) {
    *why = "the start sample lies past the media";
    return false;
  }
  Mp4HeadPlan plan;
  plan.ftyp = top.ftyp;
  plan.movie = &movie;
  plan.cuts = &cuts;
  plan.seek_ms = effective_seek_ms_;
  plan.source_start = *start;
  plan.source_end = end;
  Mp4HeadWriter writer(plan);
  if (!writer.Build(&head_, why))
    return false;
  source_start_ = *start;
  source_end_ = end;
  total_length_ = head_.size() + (end - *start);
  return true;
}

Mp4SeekResult CMp4File::Unresolved(const std::string& why) {
  LOG(LS_INFO) << "mp4 seek to " << effective_seek_ms_ << " ms not possible (" << why
               << "), the whole file is served";
  head_.clear();
  gave_up_ = true;
  return Mp4SeekResult::kNoMoov;
}

} // namespace vod
