// Feeds arbitrary bytes to CFlvHeader as chunk 1 of a file, whole and cut at
// a point the input chooses (a session may hold less of the file than was
// written). Checks that the head it writes is always 13 bytes and that the
// keyframe arrays never hold more values than the bytes could encode.
//
// Input: byte 0 chooses where to cut; the rest is chunk 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/core/media/flvheader.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

void Run(std::span<const uint8_t> chunk) {
  vod::CFlvHeader flv;
  flv.SetChunk(chunk);
  flv.Parse();
  Check(flv.parsed());
  std::vector<uint8_t> head;
  flv.WriteHead(&head);
  Check(head.size() == vod::CFlvHeader::kHeadSize);
  const size_t most_values = chunk.size() / 9;
  Check(flv.metadata().times.size() <= most_values);
  Check(flv.metadata().filepositions.size() <= most_values);
  (void)flv.ByteRate();
  const auto key = flv.KeyframeAtOrBefore(flv.metadata().duration / 2);
  if (key)
    Check(key->time <= flv.metadata().duration / 2);
  (void)flv.KeyframeAtOrBeforeOffset(chunk.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const std::span<const uint8_t> chunk(data + 1, size - 1);
  Run(chunk);
  Run(chunk.first(chunk.size() * data[0] / 256));
  return 0;
}
