// Big-endian reads and writes, short reads, growth and compaction.
#include "engine/base/bytebuffer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vod {
namespace {

TEST(ByteBufferTest, WritesBigEndianAndReadsBack) {
  ByteBuffer buf;
  buf.WriteUInt8(0x01);
  buf.WriteUInt16(0x0203);
  buf.WriteUInt32(0x04050607);
  buf.WriteUInt64(0x08090A0B0C0D0E0Full);
  buf.WriteString("xy");
  // 1 + 2 + 4 + 8 + 2 = 17 bytes, each integer most significant byte first.
  const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 'x', 'y'};
  ASSERT_EQ(buf.Length(), sizeof(expected));
  EXPECT_EQ(std::memcmp(buf.Data(), expected, sizeof(expected)), 0);

  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  std::string s;
  ASSERT_TRUE(buf.ReadUInt8(&u8));
  ASSERT_TRUE(buf.ReadUInt16(&u16));
  ASSERT_TRUE(buf.ReadUInt32(&u32));
  ASSERT_TRUE(buf.ReadUInt64(&u64));
  ASSERT_TRUE(buf.ReadString(&s, 2));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x0203);
  EXPECT_EQ(u32, 0x04050607u);
  EXPECT_EQ(u64, 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(s, "xy");
  // Each read consumes from the front, so the buffer ends empty.
  EXPECT_EQ(buf.Length(), 0u);
}

TEST(ByteBufferTest, ShortReadsFailWithoutConsuming) {
  ByteBuffer buf;
  buf.WriteBytes("abc", 3);
  uint32_t u32 = 7;
  uint64_t u64 = 7;
  std::string s = "keep";
  char out[4];
  // With only 3 bytes held, each wider read fails, leaves its output untouched and consumes
  // nothing. ReadUInt16 then gets "ab" as 0x6162.
  EXPECT_FALSE(buf.ReadUInt32(&u32));
  EXPECT_FALSE(buf.ReadUInt64(&u64));
  EXPECT_FALSE(buf.ReadString(&s, 4));
  EXPECT_FALSE(buf.ReadBytes(out, 4));
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(buf.Length(), 3u);
  uint16_t u16;
  ASSERT_TRUE(buf.ReadUInt16(&u16));
  EXPECT_EQ(u16, 0x6162);
}

TEST(ByteBufferTest, GrowsPastItsCapacityAndKeepsUnreadBytesAcrossCompaction) {
  // An initial capacity of 8 forces repeated growth. Consuming 2 bytes every third write makes the
  // reserve reclaim or move unread bytes, whose content `all` mirrors.
  ByteBuffer buf(8);
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    buf.WriteString(piece);
    all += piece;
    if (i % 3 == 0) { // consume some from the front as a reader would
      buf.Consume(2);
      all.erase(0, 2);
    }
  }
  EXPECT_EQ(std::string(buf.Data(), buf.Length()), all);
  buf.Shift(5);
  EXPECT_EQ(std::string(buf.Data(), buf.Length()), all.substr(5));
  // Consuming past the end empties the buffer rather than failing.
  buf.Consume(buf.Length() + 10); // more than held: empties
  EXPECT_EQ(buf.Length(), 0u);
}

TEST(ByteBufferTest, ReservedSpaceCanBeGivenBack) {
  ByteBuffer buf;
  buf.WriteString("ab");
  // Reserving extends Length by 100. Unwrite(98) gives back the unused tail, leaving the 2 bytes
  // actually written.
  uint8_t* p = buf.ReserveWriteBuffer(100);
  std::memcpy(p, "cd", 2);
  buf.Unwrite(98);
  EXPECT_EQ(std::string(buf.Data(), buf.Length()), "abcd");
  buf.Clear();
  EXPECT_EQ(buf.Length(), 0u);
}

} // namespace
} // namespace vod
