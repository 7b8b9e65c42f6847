// Feeds arbitrary bytes to CMp4File as a session does: the file's first bytes
// in pieces of varying size, Seek after each, more bytes while it asks for
// them. Checks the answer's bookkeeping when a seek resolves, then seeks the
// answer itself once more.
//
// Input: bytes 0-3 the start in milliseconds (big-endian), byte 4 the piece
// sizes and whether the file size is known; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/core/media/mp4file.h"

namespace {

constexpr size_t kPrefix = 5;

void Check(bool condition) {
  if (!condition)
    std::abort();
}

// Feeds `file` until the seek is decided or the bytes run out.
vod::Mp4SeekResult Drive(std::span<const uint8_t> file, uint32_t ms, uint8_t mode,
                         vod::CMp4File* mp4) {
  if (mode & 1)
    mp4->SetFileSize(file.size());
  size_t fed = 0;
  size_t piece = 1 + (mode >> 1) * 37u;
  vod::Mp4SeekResult result = vod::Mp4SeekResult::kNoData;
  for (;;) {
    uint64_t needed = 0;
    result = mp4->Seek(ms, &needed);
    if (result == vod::Mp4SeekResult::kNeedMore)
      Check(needed > 0 && needed <= vod::CMp4File::kMaxHeadBytes);
    else if (result != vod::Mp4SeekResult::kNoData)
      return result;
    if (fed == file.size())
      return result;
    const size_t n = std::min(file.size() - fed, std::max<size_t>(piece, needed));
    mp4->AddData(file.subspan(fed, n));
    fed += n;
    piece = piece * 3 % 5000 + 1;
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
  again.AddData(answer);
  uint64_t needed = 0;
  again.Seek(0, &needed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix)
    return 0;
  const uint32_t ms = vod::LoadBE32(data);
  const uint8_t mode = data[4];
  const std::span<const uint8_t> file(data + kPrefix, size - kPrefix);
  vod::CMp4File mp4;
  const vod::Mp4SeekResult result = Drive(file, ms, mode, &mp4);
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
