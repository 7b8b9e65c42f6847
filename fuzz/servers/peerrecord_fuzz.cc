// Feeds arbitrary values to the tracker's peer record decoder, as a Redis
// server shared with others (or a damaged one) could hand them back. A record
// that decodes must encode to the same bytes, save that any non-zero UPnP
// flag reads as set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "servers/tracker/peerrecord.h"

namespace {

using vod::fuzz::Check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto record = vod::servers::DecodePeerRecord(bytes);
  Check(record.has_value() == (size == vod::servers::kPeerRecordBytes));
  if (!record)
    return 0;
  std::vector<uint8_t> expected(bytes.begin(), bytes.end());
  uint8_t& flag = expected[vod::servers::kPeerRecordBytes - 5];
  flag = flag != 0 ? 1 : 0;
  Check(vod::servers::EncodePeerRecord(*record) == expected);
  return 0;
}
