// A growable byte buffer with big-endian readers and writers. Reading
// consumes from the front, writing appends at the back.
//
// Invariant: start_ <= end_ <= bytes_.size(); the unread bytes are
// [start_, end_).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vod {

class SpanReader;

// Leaves new bytes unset: a buffer grown for a 5 MB answer would otherwise
// zero 5 MB only to have them written over at once.
template <typename T> struct UninitializedAllocator : std::allocator<T> {
  template <typename U> struct rebind { using other = UninitializedAllocator<U>; };
  UninitializedAllocator() = default;
  template <typename U> UninitializedAllocator(const UninitializedAllocator<U>&) {}
  template <typename U> void construct(U* p) { ::new (static_cast<void*>(p)) U; }
  template <typename U, typename... Args> void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class ByteBuffer {
public:
  static constexpr size_t kDefaultCapacity = 4096;

  ByteBuffer() : ByteBuffer(kDefaultCapacity) {}
  explicit ByteBuffer(size_t initial_capacity);
  // Starts with a copy of `data`.
  ByteBuffer(const void* data, size_t len);

  // Unread bytes (valid until the next write, Shift or Clear).
  const char* Data() const { return reinterpret_cast<const char*>(bytes_.data() + start_); }
  std::span<const uint8_t> Bytes() const { return {bytes_.data() + start_, Length()}; }
  size_t Length() const { return end_ - start_; }
  size_t Capacity() const { return bytes_.size(); }

  // Each read takes bytes from the front; false (nothing consumed) when too
  // few bytes are unread.
  bool ReadUInt8(uint8_t* val);
  bool ReadUInt16(uint16_t* val);
  bool ReadUInt32(uint32_t* val);
  bool ReadUInt64(uint64_t* val);
  bool ReadBytes(void* out, size_t len);
  // Reads exactly `len` bytes into *val.
  bool ReadString(std::string* val, size_t len);

  void WriteUInt8(uint8_t val);
  void WriteUInt16(uint16_t val);
  void WriteUInt32(uint32_t val);
  void WriteUInt64(uint64_t val);
  void WriteBytes(const void* data, size_t len);
  void WriteString(const std::string& val);

  // Room for `len` more bytes at the back, counted as written; the caller
  // fills it and gives back what it did not use with Unwrite. The pointer is
  // valid until the next call that changes the buffer.
  uint8_t* ReserveWriteBuffer(size_t len);
  // Drops the last `len` written bytes (at most Length()).
  void Unwrite(size_t len);

  // Drops `len` bytes from the front (at most Length()); cheap.
  void Consume(size_t len);
  // Drops `len` bytes from the front and moves the rest to the start of the
  // storage.
  void Shift(size_t len);
  // Drops everything; keeps the storage.
  void Clear();

private:
  // Runs one reader method over the unread bytes; consumes on success.
  template <typename T> bool ReadWith(bool (SpanReader::*read)(T*), T* val);
  // Makes room for `len` more bytes at the back, compacting first.
  void EnsureWritable(size_t len);

  std::vector<uint8_t, UninitializedAllocator<uint8_t>> bytes_;
  size_t start_ = 0;
  size_t end_ = 0;
};

} // namespace vod
