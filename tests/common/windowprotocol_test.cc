/*
 * Tests the encoding of window requests and replies. Copy data passes at kMaxCopyDataBytes and one
 * more byte is refused on both encode and decode. A numbered message survives a round trip with a
 * negative lparam, while truncated, unknown, over-long and trailing inputs are refused. The tests
 * also cover the count and text limits of the children reply and the abstract socket address built
 * from a class name.
 */
#include "common/window/windowprotocol.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

std::vector<uint8_t> CopyDataRequest(size_t n) {
  WindowRequest r;
  r.kind = WindowRequestKind::kCopyData;
  r.target = 7;
  r.copy_tag = 0x1122334455667788ull;
  r.copy_data.assign(n, 0xAB);
  auto bytes = EncodeWindowRequest(r);
  // Failure yields an empty vector, which the size check below then catches.
  return bytes ? *bytes : std::vector<uint8_t>();
}

TEST(WindowProtocol, CopyDataAtTheLimitPassesAndOneMoreIsRefused) {
  const auto at_limit = CopyDataRequest(kMaxCopyDataBytes);
  // A copy-data request at the payload limit encodes to exactly kMaxRequestBytes, so the two
  // limits agree.
  ASSERT_EQ(at_limit.size(), kMaxRequestBytes);
  auto decoded = DecodeWindowRequest(at_limit);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->target, 7u);
  EXPECT_EQ(decoded->copy_tag, 0x1122334455667788ull);
  EXPECT_EQ(decoded->copy_data.size(), kMaxCopyDataBytes);

  WindowRequest over;
  over.kind = WindowRequestKind::kCopyData;
  over.copy_data.assign(kMaxCopyDataBytes + 1, 0);
  EXPECT_FALSE(EncodeWindowRequest(over));
  auto raw = at_limit;
  raw.push_back(0);
  // The decoder also refuses one extra byte, which the encoder itself never produces.
  EXPECT_FALSE(DecodeWindowRequest(raw));
}

TEST(WindowProtocol, MessageRoundTripKeepsSignedLparam) {
  WindowRequest r;
  r.kind = WindowRequestKind::kMessage;
  r.target = 0xE900;
  r.message = 0x0482;
  r.wparam = 6;
  r.lparam = -2;
  auto bytes = EncodeWindowRequest(r);
  ASSERT_TRUE(bytes);
  auto back = DecodeWindowRequest(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, WindowRequestKind::kMessage);
  EXPECT_EQ(back->target, 0xE900u);
  EXPECT_EQ(back->message, 0x0482u);
  EXPECT_EQ(back->wparam, 6u);
  EXPECT_EQ(back->lparam, -2);
}

TEST(WindowProtocol, MalformedRequestsAreRefused) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},                                   // empty
      {1, 0, 0, 0},                         // header cut short
      {9, 0, 0, 0, 0},                      // unknown kind
      {1, 0, 0, 0, 0, 0},                   // query with a trailing byte
      {2, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, // copy data without a whole tag
      {3, 0, 0, 0, 0, 0x82, 4, 0, 0},       // message cut short
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_FALSE(DecodeWindowRequest(cases[i])) << "case " << i;
}

TEST(WindowProtocol, ChildrenReplyLimits) {
  std::vector<ChildWindowText> kids;
  for (uint32_t i = 1; i <= kMaxChildWindows; ++i)
    kids.push_back({i, std::string(kMaxWindowTextBytes, 'x')});
  // The fullest reply allowed: every child slot with a text at the maximum size.
  auto bytes = EncodeChildrenReply(kids);
  ASSERT_TRUE(bytes);
  auto back = DecodeChildrenReply(*bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), kMaxChildWindows);
  EXPECT_EQ(back->back().id, kMaxChildWindows);
  EXPECT_EQ(back->back().text.size(), kMaxWindowTextBytes);

  auto too_many = kids;
  too_many.push_back({99, "y"});
  EXPECT_FALSE(EncodeChildrenReply(too_many));
  EXPECT_FALSE(EncodeChildrenReply({{1, std::string(kMaxWindowTextBytes + 1, 'x')}}));

  // A reply announcing a text longer than the limit, one cut short, one with
  // trailing bytes, one with a failure status.
  std::vector<uint8_t> long_text = {0, 1, 1, 0, 0, 0};
  // The announced text length is written low byte first, then high byte.
  long_text.push_back(static_cast<uint8_t>((kMaxWindowTextBytes + 1) & 0xFF));
  long_text.push_back(static_cast<uint8_t>((kMaxWindowTextBytes + 1) >> 8));
  // The bytes are actually present, so only the length limit can cause the refusal.
  long_text.resize(long_text.size() + kMaxWindowTextBytes + 1, 'x');
  EXPECT_FALSE(DecodeChildrenReply(long_text));
  auto cut = *bytes;
  cut.pop_back();
  EXPECT_FALSE(DecodeChildrenReply(cut));
  auto trailing = *bytes;
  trailing.push_back(0);
  EXPECT_FALSE(DecodeChildrenReply(trailing));
  // A reply whose status is not success is refused.
  EXPECT_FALSE(DecodeChildrenReply(std::vector<uint8_t>{1, 0}));
}

TEST(WindowProtocol, ClassNameLimit) {
  sockaddr_un addr{};
  socklen_t len = 0;
  EXPECT_TRUE(MakeWindowAddress(std::string(kMaxClassNameBytes, 'c'), &addr, &len));
  EXPECT_FALSE(MakeWindowAddress(std::string(kMaxClassNameBytes + 1, 'c'), &addr, &len));
  // An empty name and a name with an embedded NUL are refused.
  EXPECT_FALSE(MakeWindowAddress("", &addr, &len));
  EXPECT_FALSE(MakeWindowAddress(std::string("a\0b", 3), &addr, &len));
  ASSERT_TRUE(MakeWindowAddress("TarselMain", &addr, &len));
  // A leading NUL makes the address abstract, so nothing appears in the filesystem.
  EXPECT_EQ(addr.sun_path[0], '\0'); // abstract: no file is created
  // The length covers the path after the leading NUL, with no terminator.
  const std::string name(addr.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1);
  // The name is a fixed prefix, the effective uid and the class name, so equal class names of
  // different users never collide.
  EXPECT_EQ(name, "tarsel/" + std::to_string(geteuid()) + "/TarselMain");
}

} // namespace
} // namespace vod
