/*
 * Tests CChildView's static address helpers and its window-message handling with no host running.
 * Addresses are built as 32-bit values with the first octet highest, and the view is created with
 * a path where no engine can be. A log capture shows which lines each message writes, in order,
 * and that no other line is written.
 */
#include "host/childview.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>

#include "engine/base/logging.h"
#include "tests/support/logcapture.h"

namespace vod {
namespace {

// The host logs to its console (standard error).
class CapturedLog : public test::LogCapture {
public:
  CapturedLog() : LogCapture(LS_INFO, Route::kDebug) {}
};

// Packs four octets with the first one highest: Ip(192, 168, 1, 5) is 0xC0A80105.
constexpr uint32_t Ip(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

TEST(ChildView, PublicAddressTest) {
  struct Case {
    uint32_t address;
    bool is_public;
  };
  // The 172 cases sit on both edges of the private block: 172.16 and 172.31 fall inside it, 172.15
  // and 172.32 just outside it, and 192.169 lies just past 192.168.
  const Case cases[] = {
      {0, false},
      {Ip(10, 0, 0, 3), false},
      {Ip(127, 0, 0, 1), false},
      {Ip(192, 168, 1, 5), false},
      {Ip(172, 16, 0, 1), false},
      {Ip(172, 31, 9, 9), false},
      {Ip(172, 32, 0, 1), true},
      {Ip(172, 15, 0, 1), true},
      {Ip(192, 169, 0, 1), true},
      {Ip(58, 60, 1, 2), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CChildView::IsPublicAddress(c.address), c.is_public)
        << CChildView::FormatAddress(c.address);
}

TEST(ChildView, LocalAddressChoice) {
  // With no public address, the 192.168 one is expected over the 10 one; a public address wins
  // over a private one, and an empty list gives 0.
  EXPECT_EQ(CChildView::ChooseLocalAddress({Ip(192, 168, 1, 5), Ip(10, 0, 0, 2)}),
            Ip(192, 168, 1, 5));
  EXPECT_EQ(CChildView::ChooseLocalAddress({Ip(192, 168, 1, 5), Ip(58, 60, 1, 2)}),
            Ip(58, 60, 1, 2));
  EXPECT_EQ(CChildView::ChooseLocalAddress({}), 0u);
  EXPECT_EQ(CChildView::FormatAddress(0), "0.0.0.0");
  EXPECT_EQ(CChildView::FormatAddress(Ip(192, 168, 1, 5)), "192.168.1.5");
}

// WM_COPYDATA buffers as the view receives them, and what it must log.
TEST(ChildView, CopyDataPackets) {
  const std::string start = "Vondrel 得到OCX发过来的OCX_START消息。";
  const std::string caught = "■OnReadPacket throw a exception■";
  const std::string exit = "OcxExit.";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<std::string> logged;
  };
  // Field positions follow the case names: byte one is the protocol and byte three the type (178
  // with OCX_START, 179 with OCX_EXIT here), then a four-byte length, low byte first. Seven bytes
  // make a whole header, and the length must fit in what follows.
  const std::vector<Case> cases = {
      {"6 bytes: no whole header", {16, 0, 178, 0, 0, 0}, {}},
      {"OCX_START, empty body", {16, 0, 178, 0, 0, 0, 0}, {start, caught}},
      {"OCX_START with its u32", {16, 0, 178, 4, 0, 0, 0, 1, 2, 3, 4}, {start}},
      {"OCX_EXIT, empty body", {16, 0, 179, 0, 0, 0, 0}, {caught}},
      {"OCX_EXIT with its u32", {16, 0, 179, 4, 0, 0, 0, 1, 2, 3, 4}, {exit}},
      {"OCX_EXIT, bytes after the payload", {16, 0, 179, 4, 0, 0, 0, 1, 2, 3, 4, 9}, {exit}},
      {"length beyond the buffer", {16, 0, 178, 5, 0, 0, 0, 1, 2, 3, 4}, {}},
      {"length 0xFFFFFFFF", {16, 0, 178, 0xFF, 0xFF, 0xFF, 0xFF, 1}, {}},
      {"protocol 15", {15, 0, 178, 4, 0, 0, 0, 1, 2, 3, 4}, {}},
      {"other type of protocol 16", {16, 0, 180, 4, 0, 0, 0, 1, 2, 3, 4}, {}},
  };
  CapturedLog log;
  CChildView view("/nonexistent");
  for (const Case& c : cases) {
    WindowMessage m;
    m.message = kWmCopyData;
    m.copy_data = c.bytes;
    EXPECT_EQ(view.OnWindowMessage(m), 0) << c.what;
    const std::string text = log.Take();
    size_t at = 0;
    // Searching on from the previous hit checks the expected lines' order, and the newline count
    // below checks that nothing else was written.
    for (const std::string& line : c.logged) {
      at = text.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.what << ": missing " << line;
    }
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, c.logged.size()) << c.what << ":\n" << text;
  }
}

TEST(ChildView, NatTypeIsStoredWithoutAnEngine) {
  CapturedLog log;
  CChildView view("/nonexistent");
  WindowMessage m;
  m.message = CChildView::kWmNatType;
  // The NAT type arrives in wparam; the view keeps it even though no engine was loaded to pass it
  // on to.
  m.wparam = 6;
  EXPECT_EQ(view.OnWindowMessage(m), 0);
  EXPECT_EQ(view.nat_type(), 6u);
  EXPECT_NE(log.Take().find("=========  NAT类型为6"), std::string::npos);
}

} // namespace
} // namespace vod
