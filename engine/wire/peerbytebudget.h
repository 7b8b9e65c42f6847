// One budget for every byte the engine holds for peers: what the UDT and TCP
// transports have received but not yet handed on, and what waits to be sent.
// Each transport tells the budget what it holds after each pass over its
// connections; while the transports together hold more than the limit, a
// transport drops its heaviest connection (the one that drains least) until
// they are back under it.
//
// Thread-safe: the transports run on different threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vod {

// The largest serialized message packet a peer may send: a chunk (102400
// bytes) with its headers, with room to spare. A frame or a packet header
// announcing more ends the stream, so that no connection buffers more.
inline constexpr size_t kMaxPeerPacketBytes = 128 * 1024;

enum class PeerTransport : uint8_t { kUdt = 0, kTcp = 1 };

class CPeerByteBudget {
public:
  // Enough for every permitted connection to hold a few chunks each way.
  static constexpr size_t kDefaultLimit = 64u * 1024 * 1024;

  explicit CPeerByteBudget(size_t limit = kDefaultLimit) : limit_(limit) {}
  CPeerByteBudget(const CPeerByteBudget&) = delete;
  CPeerByteBudget& operator=(const CPeerByteBudget&) = delete;

  // Records that `transport` now holds `bytes`. Any thread.
  void Set(PeerTransport transport, size_t bytes) {
    held_[static_cast<size_t>(transport)].store(bytes, std::memory_order_relaxed);
  }
  // What all transports hold together. Any thread.
  size_t total() const {
    size_t sum = 0;
    for (const auto& h : held_)
      sum += h.load(std::memory_order_relaxed);
    return sum;
  }
  // True when the transports together hold more than the limit. Any thread.
  bool Over() const { return total() > limit_; }
  size_t limit() const { return limit_; }

private:
  const size_t limit_;
  std::array<std::atomic<size_t>, 2> held_{};
};

} // namespace vod
