/*
 * Keeps packets in fixed blocks and hands them out from a free list linked through each packet's
 * next_, all under one mutex. CreatePacket pops a packet, adding a block when the list is empty;
 * Release pushes it back when its count reaches 0.
 */
#include "engine/wire/packetpool.h"

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"

namespace vod {

CPacketPool* CPacketPool::Instance() {
  // Never destroyed: threads may release packets while the process exits.
  static CPacketPool* const pool = new CPacketPool();
  return pool;
}

CPacketPool::~CPacketPool() = default;

void CPacketPool::AddBlockLocked() {
  // Runs with mutex_ held; packets are pushed on the list head, so a block's last packet is handed
  // out first.
  auto block = std::make_unique<CMsgPacket[]>(kBlockSize);
  for (size_t i = 0; i < kBlockSize; ++i) {
    CMsgPacket* p = &block[i];
    p->pool_ = this;
    p->next_ = free_;
    free_ = p;
  }
  free_count_ += kBlockSize;
  blocks_.push_back(std::move(block));
}

PacketPtr CPacketPool::CreatePacket(uint16_t protocol, uint8_t type) {
  CMsgPacket* packet;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_ == nullptr)
      AddBlockLocked();
    packet = free_;
    free_ = packet->next_;
    --free_count_;
    packet->next_ = nullptr;
    packet->Reset();
    packet->ref_count_ = 1;
  }
  // Set outside the lock: the packet is off the free list and reachable only through the returned
  // pointer.
  packet->protocol_ = protocol;
  packet->type_ = type;
  return PacketPtr(packet);
}

void CPacketPool::Release(CMsgPacket* packet) {
  if (packet == nullptr)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (packet->ref_count_ <= 0) {
    // A second release would put the packet on the free list twice.
    LOG(LS_ERROR) << "released a packet that is not in use, Protocol: " << packet->protocol_
                  << " Type: " << static_cast<int>(packet->type_);
    return;
  }
  // Only the last release resets the packet and puts it back.
  if (--packet->ref_count_ > 0)
    return;
  packet->Reset();
  packet->next_ = free_;
  free_ = packet;
  ++free_count_;
}

PacketPtr CPacketPool::ParsePacket(std::span<const uint8_t> data) {
  if (data.size() < kPacketHeaderBytes)
    return nullptr;
  const uint32_t length = LoadLE32(data.data() + 3);
  // The size check above keeps the subtraction from wrapping; with 10 bytes a length of 3 passes
  // and 4 returns null.
  if (length > data.size() - kPacketHeaderBytes)
    return nullptr;
  PacketPtr packet = CreatePacket(LoadLE16(data.data()), data[2]);
  packet->WriteBytes(data.data() + kPacketHeaderBytes, length);
  return packet;
}

size_t CPacketPool::block_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.size();
}

size_t CPacketPool::free_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_count_;
}

} // namespace vod
