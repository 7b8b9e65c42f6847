// The engine's byte counts of what its sockets move, and optional pacing
// against a bytes-per-second limit in 100 ms slices of a one-second window.
// One per engine, owned by EngineModules and handed to the modules whose
// sockets count (the byte streams' owners, the UDT server) and to the cache
// manager, which reports the totals; tests and tools make their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vod {

// The answer to "may I move bytes now?": go with up to `bytes`, or wait
// `wait_ms` and ask again.
struct TrafficBudget {
  bool go = false;
  uint32_t bytes = 0;
  int wait_ms = 0;
};

class TrafficMeter {
public:
  // A limit that never binds.
  static constexpr uint32_t kNoLimit = 0xFFFFFFFF;
  static constexpr int kSliceMs = 100;
  static constexpr int kWindowMs = 1000;

  // A meter reading ticks from `clock` (default: the engine's tick clock).
  explicit TrafficMeter(std::function<uint32_t()> clock = nullptr);
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  // Adds to a direction's total and current window. Any thread.
  void CountSent(uint64_t bytes) { sent_.Count(bytes); }
  void CountReceived(uint64_t bytes) { received_.Count(bytes); }

  // Pacing: go with a byte allowance, or wait. Any thread.
  TrafficBudget SendBudget() { return sent_.Budget(clock_()); }
  TrafficBudget ReceiveBudget() { return received_.Budget(clock_()); }

  // Bytes moved since the start. Any thread.
  uint64_t TotalSent() { return sent_.Total(); }
  uint64_t TotalReceived() { return received_.Total(); }
  // Bytes per second over the last completed window. Any thread.
  uint32_t SendRate() { return sent_.Rate(); }
  uint32_t ReceiveRate() { return received_.Rate(); }

  // Limits in bytes per second (kNoLimit at start; the engine never lowers
  // them, tests and benchmarks do). Any thread.
  void SetSendLimit(uint32_t bytes_per_second) { sent_.SetLimit(bytes_per_second); }
  void SetReceiveLimit(uint32_t bytes_per_second) { received_.SetLimit(bytes_per_second); }

private:
  // One direction. Invariant: window_bytes_ counts what moved since the
  // window opened; allowance_ grows by a tenth of the limit per slice.
  class Direction {
  public:
    explicit Direction(uint32_t start_tick);
    void Count(uint64_t bytes);
    TrafficBudget Budget(uint32_t now);
    uint64_t Total();
    uint32_t Rate();
    void SetLimit(uint32_t limit);

  private:
    std::mutex mutex_;
    uint64_t total_ = 0;         // guarded by mutex_
    uint64_t window_bytes_ = 0;  // guarded by mutex_
    uint32_t window_tick_;       // guarded by mutex_
    uint32_t window_length_ = 0; // guarded by mutex_; ms
    uint32_t rate_ = 0;          // guarded by mutex_
    uint64_t allowance_ = 0;     // guarded by mutex_
    uint32_t limit_ = kNoLimit;  // guarded by mutex_
  };

  std::function<uint32_t()> clock_;
  Direction sent_;
  Direction received_;
};

} // namespace vod
