// 32-bit millisecond ticks of the monotonic clock. They wrap about every 49.7
// days, so two ticks are only ever compared through their signed difference.
#pragma once

#include <cstdint>

namespace vod {

// Milliseconds since an arbitrary start, truncated to 32 bits. Any thread.
uint32_t Time();

// later - earlier as a signed 32-bit value; correct across one wrap.
inline int32_t TimeDiff(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}

// The tick `ms` from now.
inline uint32_t TimeAfter(int32_t ms) {
  return Time() + static_cast<uint32_t>(ms);
}

// Milliseconds since `earlier`.
inline int32_t TimeSince(uint32_t earlier) {
  return TimeDiff(Time(), earlier);
}

// True when tick `a` lies at or after tick `b`.
inline bool TimeIsLaterOrEqual(uint32_t a, uint32_t b) {
  return TimeDiff(a, b) >= 0;
}

} // namespace vod
