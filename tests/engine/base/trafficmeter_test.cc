// Pacing decisions of the traffic meter under a test clock: slices of
// 100 ms, an allowance of a tenth of the limit per slice, one-second windows.
#include "engine/base/trafficmeter.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

class TrafficMeterTest : public ::testing::Test {
protected:
  uint32_t now_ = 5000;
  TrafficMeter meter_{[this] { return now_; }};
};

TEST_F(TrafficMeterTest, NoLimitAlwaysGoes) {
  meter_.CountSent(1u << 20);
  const TrafficBudget b = meter_.SendBudget();
  EXPECT_TRUE(b.go);
  EXPECT_GT(b.bytes, 0u);
  EXPECT_EQ(meter_.TotalSent(), 1u << 20);
}

TEST_F(TrafficMeterTest, BudgetAndWaitFollowTheSlices) {
  meter_.SetSendLimit(1000); // 100 bytes per 100 ms slice
  struct Step {
    uint32_t at;    // ms since the start
    uint64_t count; // bytes counted after asking
    bool go;
    uint32_t bytes; // when go
    int wait_ms;    // when not
  };
  const Step steps[] = {
      {0, 60, true, 100, 0},    // the first slice opens: 100 allowed
      {10, 40, true, 40, 0},    // 40 left of it
      {30, 0, false, 0, 70},    // spent: wait for the slice to end
      {99, 0, false, 0, 1},     //
      {100, 150, true, 100, 0}, // next slice: allowance 200, 100 moved
      {150, 0, false, 0, 50},   // 250 moved, over the 200 allowed
      {200, 0, true, 50, 0},    // allowance 300
  };
  const uint32_t start = now_;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    now_ = start + s.at;
    const TrafficBudget b = meter_.SendBudget();
    EXPECT_EQ(b.go, s.go);
    if (s.go)
      EXPECT_EQ(b.bytes, s.bytes);
    else
      EXPECT_EQ(b.wait_ms, s.wait_ms);
    meter_.CountSent(s.count);
  }
}

TEST_F(TrafficMeterTest, WindowOfOneSecondSetsTheRateAndStartsAfresh) {
  meter_.SetReceiveLimit(10000); // 1000 per slice
  const uint32_t start = now_;
  for (int slice = 0; slice < 10; ++slice) {
    now_ = start + static_cast<uint32_t>(slice) * 100;
    const TrafficBudget b = meter_.ReceiveBudget();
    ASSERT_TRUE(b.go) << slice;
    meter_.CountReceived(b.bytes);
  }
  EXPECT_EQ(meter_.ReceiveRate(), 0u); // the window is not complete yet
  now_ = start + 1000;
  const TrafficBudget b = meter_.ReceiveBudget();
  // 10000 bytes over 1000 ms; the new window starts with one slice.
  EXPECT_EQ(meter_.ReceiveRate(), 10000u);
  ASSERT_TRUE(b.go);
  EXPECT_EQ(b.bytes, 1000u);
  EXPECT_EQ(meter_.TotalReceived(), 10000u);
  EXPECT_EQ(meter_.TotalSent(), 0u);
}

TEST_F(TrafficMeterTest, ZeroLimitWaitsWithoutSpinning) {
  meter_.SetSendLimit(0);
  TrafficBudget b = meter_.SendBudget();
  EXPECT_FALSE(b.go);
  now_ += 1;
  b = meter_.SendBudget();
  EXPECT_FALSE(b.go);
  EXPECT_GT(b.wait_ms, 0);
}

TEST_F(TrafficMeterTest, TicksWrapAroundWithoutLosingTheSlice) {
  now_ = 0xFFFFFFF0u;
  TrafficMeter meter([this] { return now_; });
  meter.SetSendLimit(1000);
  EXPECT_TRUE(meter.SendBudget().go);
  meter.CountSent(100);
  now_ += 50; // wraps past 0
  TrafficBudget b = meter.SendBudget();
  EXPECT_FALSE(b.go);
  EXPECT_EQ(b.wait_ms, 50);
  now_ += 50;
  b = meter.SendBudget();
  EXPECT_TRUE(b.go);
  EXPECT_EQ(b.bytes, 100u);
}

} // namespace
} // namespace vod
