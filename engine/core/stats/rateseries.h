// Bytes counted per whole second over the last `seconds` seconds, kept in a
// ring that is advanced lazily by the counts and reads themselves (no timer:
// nothing runs while nothing moves).
//
// Invariant: slot (head_second_ - k) % size holds the bytes of second
// head_second_ - k for k < size; seconds never counted read as 0.
// Not thread-safe; the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vod {

class RateSeries {
public:
  // `seconds` >= 1 slots.
  explicit RateSeries(size_t seconds);

  // Adds `bytes` to the second that `now_ms` (a monotonic millisecond clock)
  // falls in. A clock that goes back counts into the newest second.
  void Add(uint64_t bytes, int64_t now_ms);
  // The bytes of the `n` whole seconds before the one `now_ms` falls in,
  // oldest first (n is capped at the ring size minus one).
  std::vector<uint64_t> Last(size_t n, int64_t now_ms) const;
  // The mean bytes per second of those `n` seconds (0 for n == 0).
  uint64_t Average(size_t n, int64_t now_ms) const;

private:
  // Moves the head to `second`, clearing the seconds passed over.
  void Advance(int64_t second);
  uint64_t At(int64_t second, int64_t head) const;

  std::vector<uint64_t> slots_;
  int64_t head_second_ = 0;
};

} // namespace vod
