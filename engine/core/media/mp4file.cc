/*
 * Turns a seek time into a rewritten MP4 head plus the byte range of the original file that
 * follows it. Until a moov is indexed, Seek drives an Mp4HeadLocator, which asks for chunks
 * through NeededChunks until it has found the moov or failed. What it found becomes a shared
 * Mp4Index, which Adopt can also supply for a file of the same size. Layout picks the cut on a
 * reference track, plans a cut per track, finds the media range and has Mp4HeadWriter build head_.
 * Every failure passes through Unresolved, and SetFileSize or Adopt starts over.
 */
#include "engine/core/media/mp4file.h"

#include <algorithm>
#include <limits>

#include "engine/base/logging.h"
#include "engine/core/media/mp4atoms.h"
#include "engine/core/media/mp4headwriter.h"
#include "engine/core/media/mp4index.h"
#include "engine/core/media/mp4samplecut.h"

namespace vod {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// units x to / from, rounded down, without overflow for any timescales
// below 2^32 (saturating for absurd unit counts).
uint64_t Rescale(uint64_t units, uint32_t from, uint32_t to) {
  // Splitting into whole and part avoids units x to. Example: 90061 units from 90000 to 1000 gives
  // whole 1 and part 61, so 1000 + 61000 / 90000 = 1000. `from` must be nonzero.
  const uint64_t whole = units / from;
  const uint64_t part = units % from; // < 2^32, so part x to < 2^64
  if (whole != 0 && to > kU64Max / whole)
    return kU64Max;
  const uint64_t scaled = whole * to;
  const uint64_t rest = part * to / from;
  return rest > kU64Max - scaled ? kU64Max : scaled + rest;
}

// The track the cut is chosen on: the first video track with samples (the
// picture must start at a sync sample), else the first track with samples.
const Mp4Track* ReferenceTrack(const Mp4Movie& movie) {
  for (const Mp4Track& t : movie.tracks) {
    if (t.kind == Mp4TrackKind::kVideo && t.stsz.count > 0)
      return &t;
  }
  for (const Mp4Track& t : movie.tracks) {
    if (t.stsz.count > 0)
      return &t;
  }
  return nullptr;
}

} // namespace

CMp4File::CMp4File(uint64_t max_head_bytes, uint32_t chunk_size)
    : max_head_bytes_(max_head_bytes), chunk_size_(chunk_size == 0 ? kHttpChunkSize : chunk_size) {}

CMp4File::~CMp4File() = default;

void CMp4File::SetFileSize(uint64_t size) {
  // Repeating the current size keeps a locator or index already built; any other call drops the
  // index and starts a new search.
  if (size == file_size_ && (locator_ != nullptr || index_ != nullptr))
    return;
  file_size_ = size;
  locator_ = std::make_unique<Mp4HeadLocator>(size, chunk_size_, max_head_bytes_);
  index_.reset();
  resolved_ = gave_up_ = false;
  head_.clear();
}

bool CMp4File::Adopt(std::shared_ptr<const Mp4Index> index) {
  // An index made for another file size cannot describe this file, and without a known size none
  // is accepted.
  if (index == nullptr || file_size_ == 0 || index->file_size() != file_size_)
    return false;
  index_ = std::move(index);
  locator_.reset();
  resolved_ = gave_up_ = false;
  head_.clear();
  return true;
}

const std::vector<ChunkIndex>& CMp4File::NeededChunks() const {
  static const std::vector<ChunkIndex> kNone;
  // Empty once the locator is gone, that is, once an index exists.
  return locator_ != nullptr && !IsReady() ? locator_->needed() : kNone;
}

uint64_t CMp4File::HeaderBytes() const {
  if (index_ != nullptr)
    return index_->header_bytes();
  return locator_ != nullptr ? locator_->header_bytes() : 0;
}

uint64_t CMp4File::HeadBytesRead() const {
  if (index_ != nullptr)
    return index_->bytes_read();
  return locator_ != nullptr ? locator_->bytes_read() : 0;
}

uint32_t CMp4File::ByteRate() const {
  if (index_ == nullptr || index_->movie().timescale == 0)
    return 0;
  const Mp4Movie& movie = index_->movie();
  // Whole seconds only: 1.9 s counts as 1, and under 1 s gives rate 0.
  const uint64_t seconds = movie.duration / movie.timescale;
  if (seconds == 0)
    return 0;
  return static_cast<uint32_t>(std::min(file_size_ / seconds, kU32Max));
}

void CMp4File::WriteHead(std::vector<uint8_t>* out) const {
  // Writes nothing unless the last Seek resolved, and nothing after TakeHead has emptied head_.
  if (resolved_)
    out->insert(out->end(), head_.begin(), head_.end());
}

std::vector<uint8_t> CMp4File::TakeHead() {
  std::vector<uint8_t> head = std::move(head_);
  head_.clear();
  return head;
}

Mp4SeekResult CMp4File::Seek(uint32_t seek_ms, const Mp4ChunkReader& read) {
  // Every output is reset before anything can fail, so a kNeedMore or a failure leaves no stale
  // range.
  resolved_ = false;
  gave_up_ = false;
  head_.clear();
  source_start_ = source_end_ = total_length_ = head_length_ = 0;
  effective_seek_ms_ = seek_ms;
  if (index_ == nullptr) {
    if (locator_ == nullptr)
      SetFileSize(file_size_);
    switch (locator_->Advance(read)) {
    case Mp4HeadLocator::Status::kNeedChunks:
      // The caller fetches NeededChunks() and calls Seek again.
      return Mp4SeekResult::kNeedMore;
    case Mp4HeadLocator::Status::kFailed:
      return Unresolved(seek_ms, locator_->failure());
    case Mp4HeadLocator::Status::kFound:
      break;
    }
    // The locator's result becomes the index, and later Seeks skip the search.
    index_ = std::make_shared<const Mp4Index>(locator_->Take(), file_size_);
    locator_.reset();
  }
  std::string why;
  if (!Layout(seek_ms, &why))
    return Unresolved(seek_ms, why);
  resolved_ = true;
  return Mp4SeekResult::kResolved;
}

bool CMp4File::Layout(uint32_t seek_ms, std::string* why) {
  const Mp4Movie& movie = index_->movie();
  if (movie.malformed || !movie.mvhd.present) {
    *why = movie.malformed ? "malformed moov" : "no mvhd";
    return false;
  }
  for (const Mp4Track& track : movie.tracks) {
    if (!IsMp4TrackCuttable(track, why))
      return false;
  }
  const Mp4Track* ref = ReferenceTrack(movie);
  if (ref == nullptr) {
    *why = "no samples";
    return false;
  }
  // The sample playing at the start (past the end: the last one), then the
  // sync sample at or before it; its decode time is the cut for all tracks.
  const uint64_t asked = Rescale(seek_ms, 1000, ref->timescale);
  const uint64_t last = uint64_t{ref->stsz.count} - 1;
  const uint64_t playing = std::min(Mp4SampleAt(ref->stts, asked).value_or(last), last);
  const uint64_t sync = Mp4SyncSampleAtOrBefore(*ref, playing);
  const uint64_t cut_units = Mp4SampleTime(ref->stts, sync);
  // The reported start is the sync sample's time, at or before the asked time.
  effective_seek_ms_ =
      static_cast<uint32_t>(std::min(Rescale(cut_units, ref->timescale, 1000), kU32Max));
  std::vector<Mp4TrackCut> cuts(movie.tracks.size());
  std::optional<uint64_t> start;
  for (size_t t = 0; t < movie.tracks.size(); ++t) {
    const Mp4Track& track = movie.tracks[t];
    // The reference track is cut at the exact sync sample; the others are cut by that time
    // rescaled to their own timescale.
    const bool ok =
        &track == ref ? PlanMp4TrackCutAtSample(track, sync, &cuts[t], why)
                      : PlanMp4TrackCut(track, Rescale(cut_units, ref->timescale, track.timescale),
                                        &cuts[t], why);
    if (!ok)
      return false;
    // The answer starts at the lowest offset of any non-empty cut, so no track loses its first
    // kept sample.
    if (!cuts[t].empty && (!start || cuts[t].start_offset < *start))
      start = cuts[t].start_offset;
  }
  if (!start) {
    *why = "no samples";
    return false;
  }
  uint64_t end = 0;
  if (!MediaEnd(*start, &end, why))
    return false;
  if (*start >= end) {
    *why = "the start sample lies past the media";
    return false;
  }
  // The plan points at locals and the index's movie, which outlive Build only for this call.
  Mp4HeadPlan plan;
  plan.ftyp = index_->ftyp();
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
  head_length_ = head_.size();
  // Example: a 40000-byte head with media from 1000 to 5001000 gives 5040000 bytes.
  total_length_ = head_length_ + (end - *start);
  return true;
}

// Where the answer's media ends: the end of the "mdat" holding the start
// when every track's last sample lies inside it too (the usual file), else
// just past the last sample of any track (media spread over several "mdat"
// atoms, with whatever lies between them sent as it is).
bool CMp4File::MediaEnd(uint64_t start, uint64_t* end, std::string* why) const {
  uint64_t samples_end = 0;
  for (const Mp4Track& track : index_->movie().tracks) {
    // Tracks without samples cannot move the end.
    if (track.stsz.count == 0)
      continue;
    uint64_t e = 0;
    if (!Mp4SampleEnd(track, track.stsz.count - 1, &e, why))
      return false;
    samples_end = std::max(samples_end, e);
  }
  *end = samples_end;
  for (const Mp4MdatAtom& mdat : index_->mdats()) {
    // The mdat end saturates when offset plus size would overflow.
    const uint64_t mdat_end = mdat.size > kU64Max - mdat.offset ? kU64Max : mdat.offset + mdat.size;
    if (start >= mdat.offset && start < mdat_end && samples_end <= mdat_end) {
      *end = mdat_end;
      break;
    }
  }
  *end = std::min(*end, file_size_);
  return true;
}

Mp4SeekResult CMp4File::Unresolved(uint32_t seek_ms, const std::string& why) {
  LOG(LS_INFO) << "mp4 seek to " << seek_ms << " ms not possible (" << why
               << "), the whole file is served";
  head_.clear();
  resolved_ = false;
  gave_up_ = true;
  // Returned for every failure, including a moov that was found but could not be cut.
  return Mp4SeekResult::kNoMoov;
}

} // namespace vod
