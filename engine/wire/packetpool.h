// The process-wide pool of message packets: packets are allocated in blocks
// of kBlockSize and recycled through a free list instead of being allocated
// per message.
//
// Invariants: every packet of every block is either on the free list with a
// reference count of 0 or handed out with a count of 1 or more. Blocks live
// as long as the pool; the process's pool is never destroyed (packets may be
// released by any thread until the process ends).
//
// Thread-safe: CreatePacket, Release and ParsePacket take the pool's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/wire/msgpacket.h"

namespace vod {

class CPacketPool {
public:
  static constexpr size_t kBlockSize = 256;

  // The process's pool, created on first use. Any thread.
  static CPacketPool* Instance();

  CPacketPool() = default;
  ~CPacketPool();
  CPacketPool(const CPacketPool&) = delete;
  CPacketPool& operator=(const CPacketPool&) = delete;

  // An empty packet of this protocol and type, reference count 1. Any thread.
  PacketPtr CreatePacket(uint16_t protocol, uint8_t type);
  // Takes one reference off; at 0 the packet returns to the free list. A null
  // packet is ignored; releasing a packet that is not referenced is logged
  // and ignored. Any thread.
  void Release(CMsgPacket* packet);
  // A new packet holding a copy of the first packet in `data`; null when
  // fewer than 7 bytes are given or the header's length N is more than the
  // bytes after the header. Bytes after 7 + N are not looked at. Any thread.
  PacketPtr ParsePacket(std::span<const uint8_t> data);

  size_t block_count() const;
  size_t free_count() const;

private:
  void AddBlockLocked();

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CMsgPacket[]>> blocks_; // guarded by mutex_
  CMsgPacket* free_ = nullptr;                        // guarded by mutex_
  size_t free_count_ = 0;                             // guarded by mutex_
};

// Shorthands for the process's pool.
inline PacketPtr CreatePacket(uint16_t protocol, uint8_t type) {
  return CPacketPool::Instance()->CreatePacket(protocol, type);
}
inline PacketPtr ParsePacket(std::span<const uint8_t> data) {
  return CPacketPool::Instance()->ParsePacket(data);
}

} // namespace vod
