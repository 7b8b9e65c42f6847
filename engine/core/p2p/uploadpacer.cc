#include "engine/core/p2p/uploadpacer.h"

#include <algorithm>
#include <cmath>

#include "engine/wire/fileid.h"

namespace vod {

void UploadPacer::SetLimit(uint64_t bytes_per_second, int64_t now_ms) {
  limit_ = bytes_per_second;
  tokens_ = 0;
  last_ms_ = now_ms;
}

void UploadPacer::Refill(int64_t now_ms) {
  const int64_t elapsed = std::max<int64_t>(0, now_ms - last_ms_);
  last_ms_ = std::max(last_ms_, now_ms);
  // The burst: a second's worth, and never less than one chunk, so that a
  // limit below a chunk per second still lets chunks through.
  const double burst = static_cast<double>(std::max<uint64_t>(limit_, kHttpChunkSize));
  tokens_ = std::min(burst, tokens_ + static_cast<double>(limit_) * elapsed / 1000.0);
}

int64_t UploadPacer::Take(uint64_t bytes, int64_t now_ms) {
  if (limit_ == kUnlimited)
    return 0;
  Refill(now_ms);
  if (tokens_ < 0) {
    const double wait = -tokens_ * 1000.0 / static_cast<double>(limit_);
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait)));
  }
  tokens_ -= static_cast<double>(bytes);
  return 0;
}

} // namespace vod
