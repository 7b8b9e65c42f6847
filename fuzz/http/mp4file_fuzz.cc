// Feeds arbitrary bytes to CMp4File as a session does: the file is read in
// chunks, only those the head search asks for, step by step. Checks the
// answer's bookkeeping when a seek resolves, then seeks the answer itself once
// more.
//
// Input: bytes 0-3 the start in milliseconds (big-endian), byte 4 the chunk
// size and whether the file size is known; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/core/media/mp4file.h"
#include "fuzz/fuzzcheck.h"

namespace {

constexpr size_t kPrefix = 5;

using vod::fuzz::Check;

using Reader = std::function<std::optional<std::span<const uint8_t>>(vod::ChunkIndex)>;

// Chunk c of `file` when `held` says so.
Reader ChunksOf(std::span<const uint8_t> file, uint32_t chunk, const std::set<uint32_t>* held) {
  return [=](vod::ChunkIndex c) -> std::optional<std::span<const uint8_t>> {
    const uint64_t begin = uint64_t{c - 1} * chunk;
    if (c == 0 || begin >= file.size() || (held != nullptr && held->count(c) == 0))
      return std::nullopt;
    return file.subspan(begin, std::min<uint64_t>(chunk, file.size() - begin));
  };
}

// Fetches what the search asks for until the seek is decided.
vod::Mp4SeekResult Drive(std::span<const uint8_t> file, uint32_t ms, uint32_t chunk, bool sized,
                         vod::CMp4File* mp4) {
  if (sized)
    mp4->SetFileSize(file.size());
  std::set<uint32_t> held;
  const Reader read = ChunksOf(file, chunk, &held);
  const uint64_t chunks = (file.size() + chunk - 1) / chunk;
  for (;;) {
    const vod::Mp4SeekResult result = mp4->Seek(ms, read);
    if (result != vod::Mp4SeekResult::kNeedMore)
      return result;
    Check(!mp4->NeededChunks().empty());
    for (vod::ChunkIndex c : mp4->NeededChunks()) {
      Check(c >= 1 && c <= chunks);
      Check(held.insert(c).second); // never asked for twice
    }
  }
}

void CheckAnswer(const vod::CMp4File& mp4, std::span<const uint8_t> file, bool size_known) {
  std::vector<uint8_t> head;
  mp4.WriteHead(&head);
  Check(head.size() == mp4.HeadLength());
  Check(mp4.SourceStart() < mp4.SourceEnd());
  Check(mp4.TotalLength() == mp4.HeadLength() + mp4.SourceEnd() - mp4.SourceStart());
  if (!size_known || mp4.SourceEnd() > file.size())
    return;
  // The answer is a file of its own: seeking it must not crash either.
  std::vector<uint8_t> answer = head;
  answer.insert(answer.end(), file.begin() + static_cast<std::ptrdiff_t>(mp4.SourceStart()),
                file.begin() + static_cast<std::ptrdiff_t>(mp4.SourceEnd()));
  vod::CMp4File again;
  again.SetFileSize(answer.size());
  again.Seek(0, ChunksOf(answer, vod::kHttpChunkSize, nullptr));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix)
    return 0;
  const uint32_t ms = vod::LoadBE32(data);
  const uint8_t mode = data[4];
  const std::span<const uint8_t> file(data + kPrefix, size - kPrefix);
  const uint32_t chunk = 1 + (mode >> 1) * 37u;
  vod::CMp4File mp4(vod::CMp4File::kMaxHeadBytes, chunk);
  const vod::Mp4SeekResult result = Drive(file, ms, chunk, mode & 1, &mp4);
  if (result == vod::Mp4SeekResult::kResolved) {
    Check(mp4.resolved());
    CheckAnswer(mp4, file, mode & 1);
  } else {
    Check(!mp4.resolved() && mp4.HeadLength() == 0 && mp4.SourceStart() == 0);
  }
  (void)mp4.ByteRate();
  (void)mp4.IsReady();
  return 0;
}
