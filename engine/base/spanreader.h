// A bounds-checked cursor over bytes someone else owns: the one reader under
// every parser of wire messages, stream buffers and file records.
//
// A read succeeds only when the whole value lies before the reader's end; a
// failed read returns false, leaves the position and the output where they
// were, and sets failed(), so a caller may chain reads and look once. The
// limit checks are written as `n <= end - pos` so that no sum can wrap.
//
// A reader is a small value: copy it to try a composite read and assign the
// copy back only when every part of it succeeded.
//
// Not thread-safe; the bytes must outlive the reader and stay unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/base/byteorder.h"

namespace vod {

class SpanReader {
public:
  SpanReader() = default;
  explicit SpanReader(std::span<const uint8_t> bytes) : bytes_(bytes), end_(bytes.size()) {}

  // Bytes between the position and the end.
  size_t remaining() const { return end_ - pos_; }
  // Bytes read (or skipped) since the start of the span.
  size_t position() const { return pos_; }
  // True when the next `n` bytes are all before the end.
  bool Has(size_t n) const { return n <= end_ - pos_; }
  // True once any read failed.
  bool failed() const { return failed_; }
  // The unread bytes.
  std::span<const uint8_t> Rest() const { return bytes_.subspan(pos_, end_ - pos_); }

  // Reads after this point stay inside the next `n` bytes (or the current
  // end, whichever comes first).
  void LimitTo(size_t n) { end_ = pos_ + (n < end_ - pos_ ? n : end_ - pos_); }

  bool Skip(size_t n) {
    if (!Need(n))
      return false;
    pos_ += n;
    return true;
  }
  bool ReadU8(uint8_t* v) {
    if (!Need(1))
      return false;
    *v = bytes_[pos_++];
    return true;
  }
  // The next byte without moving on.
  bool PeekU8(uint8_t* v) {
    if (!Need(1))
      return false;
    *v = bytes_[pos_];
    return true;
  }

  bool ReadBE16(uint16_t* v) { return Load(v, LoadBE16); }
  bool ReadBE24(uint32_t* v);
  bool ReadBE32(uint32_t* v) { return Load(v, LoadBE32); }
  bool ReadBE64(uint64_t* v) { return Load(v, LoadBE64); }
  bool ReadLE16(uint16_t* v) { return Load(v, LoadLE16); }
  bool ReadLE32(uint32_t* v) { return Load(v, LoadLE32); }
  bool ReadLE64(uint64_t* v) { return Load(v, LoadLE64); }

  // Copies the next `n` bytes to `out` (which has room for them).
  bool ReadBytes(void* out, size_t n) {
    if (!Need(n))
      return false;
    if (n != 0)
      std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // Points *out at the next `n` bytes (a view into the reader's span).
  bool ReadSpan(size_t n, std::span<const uint8_t>* out) {
    if (!Need(n))
      return false;
    *out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // The bytes up to the next `delimiter` into *out, the delimiter consumed
  // and not included; fails when no delimiter comes before the end.
  bool ReadUntil(uint8_t delimiter, std::span<const uint8_t>* out);

private:
  bool Need(size_t n) {
    if (Has(n))
      return true;
    failed_ = true;
    return false;
  }
  template <typename T> bool Load(T* v, T (*load)(const void*)) {
    if (!Need(sizeof(T)))
      return false;
    *v = load(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};

} // namespace vod
