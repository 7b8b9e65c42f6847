// The wire form of a raw datagram on the engine's UDT port: a 16-byte header
// shaped like a UDT data-packet header, then one message packet unchanged.
//
//   word 0: 77 in bits 16..30, every other bit 0 (bit 31, UDT's control
//           flag, stays clear so that nothing on the way byte-swaps the body)
//   word 1, word 2: 0 when sent, ignored on receipt
//   word 3: the sender's UDT socket ID with the top bit set, which makes it
//           a negative destination ID that no UDT connection ever carries
//
// Header words are big-endian. A receiver accepts a datagram when bits 16..30
// of word 0 hold 77 and the top bit of word 3 is set, whatever bit 31 of
// word 0 holds. Header-only so that the outside servers can share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/byteorder.h"

namespace vod {

inline constexpr uint32_t kRawPacketType = 77;
inline constexpr size_t kRawHeaderBytes = 16;
// The largest payload one raw datagram may carry (one UDP datagram over IPv4
// minus the raw header).
inline constexpr size_t kRawMaxPayloadBytes = 65507 - kRawHeaderBytes;
inline constexpr uint32_t kRawSocketIdFlag = 0x80000000u;

// Writes the 16 header bytes for a sender whose UDT socket ID is `socket_id`.
inline void WriteRawHeader(uint8_t* out, uint32_t socket_id) {
  StoreBE32(out, kRawPacketType << 16);
  StoreBE32(out + 4, 0);
  StoreBE32(out + 8, 0);
  StoreBE32(out + 12, socket_id | kRawSocketIdFlag);
}

// True when `datagram` is a raw datagram (see above). Short input is not.
inline bool IsRawDatagram(std::span<const uint8_t> datagram) {
  if (datagram.size() < kRawHeaderBytes)
    return false;
  const uint32_t word0 = LoadBE32(datagram.data());
  const uint32_t word3 = LoadBE32(datagram.data() + 12);
  return ((word0 >> 16) & 0x7FFF) == kRawPacketType && (word3 & kRawSocketIdFlag) != 0;
}

// The sender's socket ID (top bit cleared); only for a raw datagram.
inline uint32_t RawSenderSocketId(std::span<const uint8_t> datagram) {
  return LoadBE32(datagram.data() + 12) & ~kRawSocketIdFlag;
}

// The bytes after the header; empty for anything that is not a raw datagram.
inline std::span<const uint8_t> RawPayload(std::span<const uint8_t> datagram) {
  if (!IsRawDatagram(datagram))
    return {};
  return datagram.subspan(kRawHeaderBytes);
}

} // namespace vod
