#include "engine/core/media/mp4headlocator.h"

#include <algorithm>
#include <cstring>

#include "engine/core/media/mp4reader.h"

namespace vod {
namespace {

// An atom header is 8 bytes, or 16 with a 64-bit size.
constexpr uint64_t kMaxAtomHeader = 16;
constexpr uint64_t kMinAtomHeader = 8;

} // namespace

Mp4HeadLocator::Mp4HeadLocator(uint64_t file_size, uint32_t chunk_size, uint64_t max_head_bytes)
    : file_size_(file_size), chunk_size_(chunk_size == 0 ? 1 : chunk_size),
      max_head_bytes_(max_head_bytes) {
  if (file_size_ == 0)
    Fail("the file size is not known");
}

std::optional<std::span<const uint8_t>> Mp4HeadLocator::ftyp() const {
  if (!has_ftyp_)
    return std::nullopt;
  return std::span<const uint8_t>(ftyp_);
}

Mp4HeadBytes Mp4HeadLocator::Take() {
  Mp4HeadBytes out;
  if (status_ != Status::kFound)
    return out;
  if (has_ftyp_)
    out.ftyp = std::move(ftyp_);
  out.moov = std::move(moov_);
  out.moov_offset = moov_offset_;
  out.mdats = std::move(mdats_);
  out.header_bytes = header_bytes_;
  out.bytes_read = bytes_read_;
  std::sort(chunks_read_.begin(), chunks_read_.end());
  chunks_read_.erase(std::unique(chunks_read_.begin(), chunks_read_.end()), chunks_read_.end());
  out.chunks = std::move(chunks_read_);
  has_ftyp_ = has_moov_ = false;
  ftyp_.clear();
  moov_.clear();
  mdats_.clear();
  chunks_read_.clear();
  return out;
}

Mp4HeadLocator::Status Mp4HeadLocator::Advance(const Mp4ChunkReader& read) {
  if (status_ != Status::kNeedChunks)
    return status_;
  for (;;) {
    needed_.clear();
    bool progressed = false;
    const Status s = Step(read, &progressed);
    if (s != Status::kNeedChunks || !progressed) {
      if (s != Status::kFailed) // Fail has set it
        status_ = s;
      return status_;
    }
  }
}

Mp4HeadLocator::Status Mp4HeadLocator::Fail(const std::string& why) {
  failure_ = why;
  needed_.clear();
  status_ = Status::kFailed;
  return status_;
}

uint64_t Mp4HeadLocator::ChunkLength(ChunkIndex index) const {
  const uint64_t begin = uint64_t{index - 1} * chunk_size_;
  return std::min<uint64_t>(chunk_size_, file_size_ - begin);
}

// One atom per call: its header, then (for "ftyp" and "moov") its bytes.
// *progressed tells that the walk moved, so that the caller tries again.
Mp4HeadLocator::Status Mp4HeadLocator::Step(const Mp4ChunkReader& read, bool* progressed) {
  if (has_moov_ && !mdats_.empty())
    return Status::kFound;
  if (pos_ >= file_size_ || file_size_ - pos_ < kMinAtomHeader) {
    if (!has_moov_)
      return Fail("no moov in the file");
    return Fail("no mdat in the file");
  }
  const uint64_t header_end = pos_ + std::min(kMaxAtomHeader, file_size_ - pos_);
  if (!Fill(&header_, pos_, header_end, read)) {
    if (status_ == Status::kFailed)
      return status_;
    AskForTail(header_end);
    return Status::kNeedChunks;
  }
  Mp4AtomHeader h;
  uint64_t short_by = 0;
  const auto header = ReadMp4AtomHeader(header_.bytes, file_size_ - pos_, &h, &short_by);
  if (header != Mp4HeaderStatus::kOk)
    return Fail("invalid top-level atom header at " + std::to_string(pos_));
  if (++atoms_ > kMaxTopLevelAtoms)
    return Fail("more than " + std::to_string(kMaxTopLevelAtoms) + " top-level atoms");
  const bool wanted = (h.type == FourCC("moov") && !has_moov_) ||
                      (h.type == FourCC("ftyp") && !has_ftyp_ && !has_moov_);
  if (wanted) {
    if (h.size > max_head_bytes_ - std::min(head_bytes_, max_head_bytes_))
      return Fail(FourCCText(h.type) + " of " + std::to_string(h.size) +
                  " bytes is over the head limit");
    if (h.size > file_size_ - pos_)
      return Fail(FourCCText(h.type) + " runs past the end of the file");
    if (!Fill(&payload_, pos_ + h.header_size, pos_ + h.size, read))
      return status_ == Status::kFailed ? status_ : Status::kNeedChunks;
    std::vector<uint8_t>& into = h.type == FourCC("moov") ? moov_ : ftyp_;
    into = std::move(payload_.bytes);
    head_bytes_ += h.size;
    if (h.type == FourCC("moov")) {
      has_moov_ = true;
      moov_offset_ = pos_;
    } else {
      has_ftyp_ = true;
    }
  } else if (h.type == FourCC("mdat")) {
    mdats_.push_back({pos_, h.size});
  }
  if (mdats_.empty())
    header_bytes_ += h.size;
  header_ = Gather{};
  payload_ = Gather{};
  // An atom running past the end (a cut-off download) ends the walk there.
  pos_ = h.size > file_size_ - pos_ ? file_size_ : pos_ + h.size;
  *progressed = true;
  return Status::kNeedChunks;
}

// Past the media with no moov yet, what follows is almost always the moov,
// running to the end of the file: its chunks are asked together with those
// of its header, which saves the round trip the header would otherwise cost
// a lecture without faststart. Within the head limit only. Listed at every
// step that waits for the header, as each step lists all it still lacks: a
// caller that looks only at the last step's list must not lose the tail.
void Mp4HeadLocator::AskForTail(uint64_t header_end) {
  if (has_moov_ || mdats_.empty() || file_size_ - pos_ > max_head_bytes_)
    return;
  // Nothing past the header has been asked yet: the walk only moves forward.
  const ChunkIndex after = static_cast<ChunkIndex>((header_end - 1) / chunk_size_ + 2);
  const ChunkIndex last = static_cast<ChunkIndex>((file_size_ - 1) / chunk_size_ + 1);
  for (ChunkIndex c = after; c <= last; ++c)
    needed_.push_back(c);
}

// Neighbouring atoms share chunks (chunk 1 holds ftyp and the next headers;
// a moov's last chunk holds the next header), so the chunk at the end of a
// range is kept for the next step rather than read again.
std::optional<std::span<const uint8_t>> Mp4HeadLocator::ReadChunk(ChunkIndex index, bool keep,
                                                                  const Mp4ChunkReader& read) {
  if (kept_index_ == index)
    return std::span<const uint8_t>(kept_);
  std::optional<std::span<const uint8_t>> chunk = read(index);
  if (chunk && keep) {
    kept_.assign(chunk->begin(), chunk->end());
    kept_index_ = index;
    return std::span<const uint8_t>(kept_);
  }
  return chunk;
}

bool Mp4HeadLocator::Fill(Gather* gather, uint64_t begin, uint64_t end,
                          const Mp4ChunkReader& read) {
  Gather& g = *gather;
  const ChunkIndex first = static_cast<ChunkIndex>(begin / chunk_size_ + 1);
  const ChunkIndex last = static_cast<ChunkIndex>((end - 1) / chunk_size_ + 1);
  if (!g.active || g.begin != begin || g.end != end) {
    g = Gather{};
    g.active = true;
    g.begin = begin;
    g.end = end;
    g.bytes.resize(static_cast<size_t>(end - begin));
    g.copied.assign(last - first + 1, false);
  }
  for (ChunkIndex c = first; c <= last; ++c) {
    if (g.copied[c - first])
      continue;
    const std::optional<std::span<const uint8_t>> chunk = ReadChunk(c, c == last, read);
    if (!chunk) {
      needed_.push_back(c);
      continue;
    }
    if (chunk->size() != ChunkLength(c)) {
      Fail("chunk " + std::to_string(c) + " holds " + std::to_string(chunk->size()) +
           " bytes, not " + std::to_string(ChunkLength(c)));
      return false;
    }
    const uint64_t chunk_begin = uint64_t{c - 1} * chunk_size_;
    const uint64_t from = std::max(begin, chunk_begin);
    const uint64_t to = std::min(end, chunk_begin + chunk->size());
    std::memcpy(g.bytes.data() + (from - begin), chunk->data() + (from - chunk_begin),
                static_cast<size_t>(to - from));
    bytes_read_ += to - from;
    chunks_read_.push_back(c);
    g.copied[c - first] = true;
  }
  return needed_.empty();
}

} // namespace vod
