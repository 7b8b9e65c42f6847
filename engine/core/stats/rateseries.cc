/*
 * Keeps the per-second ring: Add moves the head forward through Advance, zeroing every slot it
 * passes over, and Last and Average read it back through At without moving it, so reads stay
 * const.
 */
#include "engine/core/stats/rateseries.h"

#include <algorithm>

namespace vod {

RateSeries::RateSeries(size_t seconds) : slots_(std::max<size_t>(seconds, 1), 0) {}

void RateSeries::Advance(int64_t second) {
  if (second <= head_second_)
    return;
  const int64_t size = static_cast<int64_t>(slots_.size());
  // A jump longer than the ring clears each slot once. With 4 slots, head 10 and second 20, steps
  // is 4, so slots 11..14 mod 4, all four, are zeroed.
  const int64_t steps = std::min(second - head_second_, size);
  for (int64_t k = 1; k <= steps; ++k)
    slots_[static_cast<size_t>((head_second_ + k) % size)] = 0;
  head_second_ = second;
}

void RateSeries::Add(uint64_t bytes, int64_t now_ms) {
  Advance(now_ms / 1000);
  slots_[static_cast<size_t>(head_second_ % static_cast<int64_t>(slots_.size()))] += bytes;
}

uint64_t RateSeries::At(int64_t second, int64_t head) const {
  const int64_t size = static_cast<int64_t>(slots_.size());
  // Seconds after the head were never counted; those a full ring before it
  // were overwritten.
  if (second > head || second <= head - size || second < 0)
    return 0;
  // Last may pass a head later than head_second_; slots past head_second_ still hold old seconds,
  // so they read as 0.
  if (second > head_second_ || second <= head_second_ - size)
    return 0;
  return slots_[static_cast<size_t>(second % size)];
}

std::vector<uint64_t> RateSeries::Last(size_t n, int64_t now_ms) const {
  // The current second is still filling, so a ring of size slots yields size - 1 whole seconds.
  // With 301 slots, n is at most 300.
  n = std::min(n, slots_.size() - 1);
  const int64_t now_second = std::max(now_ms / 1000, head_second_);
  std::vector<uint64_t> out;
  out.reserve(n);
  for (size_t k = n; k >= 1; --k)
    out.push_back(At(now_second - static_cast<int64_t>(k), now_second));
  return out;
}

uint64_t RateSeries::Average(size_t n, int64_t now_ms) const {
  const std::vector<uint64_t> last = Last(n, now_ms);
  if (last.empty())
    return 0;
  uint64_t sum = 0;
  for (uint64_t v : last)
    sum += v;
  return sum / last.size();
}

} // namespace vod
