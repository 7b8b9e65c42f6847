// Bounds-checked big-endian reading of MP4 atoms.
//
// Every read checks `n <= size - pos` before touching a byte, a form in which
// no sum can wrap; a failed read returns false and leaves the position where
// it was. Readers never own the bytes they walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/base/byteorder.h"

namespace vod {

// The four characters of an atom type as the big-endian integer on the wire.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

// Printable form of an atom type for log lines ("moov"; other bytes as '?').
std::string FourCCText(uint32_t type);

class Mp4Reader {
public:
  explicit Mp4Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool Has(uint64_t n) const { return n <= remaining(); }

  bool Skip(uint64_t n) {
    if (!Has(n))
      return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool ReadU8(uint8_t* v) {
    if (!Has(1))
      return false;
    *v = bytes_[pos_++];
    return true;
  }
  bool ReadU32(uint32_t* v) {
    if (!Has(4))
      return false;
    *v = LoadBE32(&bytes_[pos_]);
    pos_ += 4;
    return true;
  }
  bool ReadU64(uint64_t* v) {
    if (!Has(8))
      return false;
    *v = LoadBE64(&bytes_[pos_]);
    pos_ += 8;
    return true;
  }
  // A view of the next `n` bytes, which it consumes.
  bool ReadBytes(uint64_t n, std::span<const uint8_t>* out) {
    if (!Has(n))
      return false;
    *out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// One atom header as found at some offset.
struct Mp4AtomHeader {
  uint64_t size = 0;        // whole atom, header included
  uint32_t type = 0;        // FourCC
  uint32_t header_size = 0; // 8, or 16 with a 64-bit size
};

enum class Mp4HeaderStatus {
  kOk,
  kShort,   // the bytes end inside the header
  kInvalid, // the size cannot be that of an atom
};

// Reads the atom header at the start of `bytes`. A 32-bit size of 1 takes the
// 64-bit size that follows the type; a size of 0 means "to the end of the
// enclosing space", whose length the caller passes as `to_end` (0 when it is
// not known, which makes such a header invalid). On kShort, *needed is the
// number of further bytes the header itself needs.
Mp4HeaderStatus ReadMp4AtomHeader(std::span<const uint8_t> bytes, uint64_t to_end,
                                  Mp4AtomHeader* header, uint64_t* needed);

} // namespace vod
