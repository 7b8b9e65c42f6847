/*
 * Counts bytes per direction and paces them against a per-second limit. Each Direction keeps a
 * running total, the bytes moved in the current window, and an allowance that grows by a tenth of
 * the limit every 100 ms slice. Budget compares the window's bytes with that allowance. Each
 * Direction has its own mutex, so sending and receiving never contend.
 */
#include "engine/base/trafficmeter.h"

#include <algorithm>

#include "engine/platform/ticks.h"

namespace vod {

// clock_ is declared before both directions, so it is set before they read their start tick; a
// null clock falls back to Time.
TrafficMeter::TrafficMeter(std::function<uint32_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<uint32_t()>(Time)), sent_(clock_()),
      received_(clock_()) {}

TrafficMeter::Direction::Direction(uint32_t start_tick) : window_tick_(start_tick) {}

void TrafficMeter::Direction::Count(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ += bytes;
  window_bytes_ += bytes;
}

TrafficBudget TrafficMeter::Direction::Budget(uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A clock that went backwards counts as no time passed.
  const int32_t elapsed = std::max<int32_t>(0, TimeDiff(now, window_tick_));
  // A new slice opens after 100 ms. A zero allowance also opens one, which covers the first call
  // and a limit of 0.
  if (elapsed >= kSliceMs || allowance_ == 0) {
    window_length_ += static_cast<uint32_t>(elapsed);
    window_tick_ = now;
    // Closes the window once at least 1000 ms have gathered: 500000 bytes over 1000 ms gives a
    // rate of 500000, capped at 32 bits.
    if (window_length_ >= static_cast<uint32_t>(kWindowMs)) {
      rate_ = static_cast<uint32_t>(
          std::min<uint64_t>(window_bytes_ * 1000 / window_length_, 0xFFFFFFFFu));
      window_bytes_ = 0;
      window_length_ = 0;
      allowance_ = 0;
    }
    // A tenth of the per-second limit per slice.
    allowance_ += static_cast<uint64_t>(limit_) * kSliceMs / kWindowMs;
  }
  TrafficBudget budget;
  // With a limit of 1000000, each slice adds 100000; after three slices the allowance is 300000,
  // so with 250000 moved the answer is go with 50000.
  if (window_bytes_ < allowance_) {
    budget.go = true;
    budget.bytes =
        static_cast<uint32_t>(std::min<uint64_t>(allowance_ - window_bytes_, 0xFFFFFFFFu));
  } else {
    // Waits for the rest of the slice: elapsed 30 gives 70 ms.
    budget.wait_ms = std::max(0, kSliceMs - elapsed);
  }
  return budget;
}

uint64_t TrafficMeter::Direction::Total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

uint32_t TrafficMeter::Direction::Rate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

void TrafficMeter::Direction::SetLimit(uint32_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

} // namespace vod
