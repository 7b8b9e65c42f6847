/*
 * Implements the two reads that are not inline: a 24-bit big-endian value and a delimiter scan.
 * Both stop at end_, the limit set by LimitTo, rather than at the span's size.
 */
#include "engine/base/spanreader.h"

#include <algorithm>

namespace vod {

bool SpanReader::ReadBE24(uint32_t* v) {
  if (!Need(3))
    return false;
  *v = (uint32_t{bytes_[pos_]} << 16) | LoadBE16(bytes_.data() + pos_ + 1);
  pos_ += 3;
  return true;
}

bool SpanReader::ReadUntil(uint8_t delimiter, std::span<const uint8_t>* out) {
  const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(pos_);
  const auto end = bytes_.begin() + static_cast<std::ptrdiff_t>(end_);
  // The search stops at end_, so a delimiter beyond a LimitTo bound is not found.
  const auto at = std::find(begin, end, delimiter);
  if (at == end) {
    // Set directly because this path does not go through Need.
    failed_ = true;
    return false;
  }
  const size_t n = static_cast<size_t>(at - begin);
  *out = bytes_.subspan(pos_, n);
  // Skips the delimiter too: for "ab\n" at pos 0, out is "ab" and pos becomes 3.
  pos_ += n + 1;
  return true;
}

} // namespace vod
