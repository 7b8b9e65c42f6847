// Holds what we send to partners to a byte rate: a token bucket that fills at
// the limit and may go into debt by one chunk, so that whole chunks go out
// (a chunk is larger than a slice of a low limit) and the average still
// meets the limit over any stretch longer than the burst.
//
// Invariant: tokens_ <= burst (one second's worth or one chunk, the larger);
// a send is allowed while tokens_ >= 0 and leaves tokens_ reduced by its size.
// Not thread-safe; the partner links use it on the engine thread.
#pragma once

#include <cstdint>

namespace vod {

class UploadPacer {
public:
  // No limit.
  static constexpr uint64_t kUnlimited = 0;

  // Bytes per second; kUnlimited lifts the limit. `now_ms` a monotonic
  // millisecond tick.
  void SetLimit(uint64_t bytes_per_second, int64_t now_ms);
  uint64_t limit() const { return limit_; }

  // 0 when `bytes` may go now (and they are taken from the bucket); else the
  // milliseconds to wait before asking again.
  int64_t Take(uint64_t bytes, int64_t now_ms);

private:
  void Refill(int64_t now_ms);

  uint64_t limit_ = kUnlimited;
  double tokens_ = 0;
  int64_t last_ms_ = 0;
};

} // namespace vod
