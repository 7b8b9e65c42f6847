// Tells when a player has waited more than kStallMs for its next chunk, once
// per wait. Owned by one session; not thread-safe.
#pragma once

#include <cstdint>

namespace vod {

class StallWatch {
public:
  static constexpr int32_t kStallMs = 1000;

  // The player is waiting at tick `now` (ms, wrapping); true exactly once per
  // wait, when it has lasted more than kStallMs.
  bool Waiting(uint32_t now) {
    if (!waiting_) {
      waiting_ = true;
      counted_ = false;
      since_ = now;
      return false;
    }
    if (counted_ || static_cast<int32_t>(now - since_) <= kStallMs)
      return false;
    counted_ = true;
    return true;
  }
  // The player got data: the next wait starts afresh.
  void Served() { waiting_ = false; }

private:
  uint32_t since_ = 0;
  bool waiting_ = false;
  bool counted_ = false;
};

} // namespace vod
