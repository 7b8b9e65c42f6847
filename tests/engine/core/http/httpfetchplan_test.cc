// The origin fetch decisions of an HTTP session: how far ahead the window
// reaches, and which chunks are asked (or asked again) as time passes.
#include "engine/core/http/httpfetchplan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace vod {
namespace {

constexpr uint64_t C = kHttpChunkSize;
constexpr uint64_t kNone = UINT64_MAX;

TEST(HttpFetchPlanTest, WindowEnd) {
  struct Case {
    const char* what;
    uint64_t current, count;
    uint64_t plan_last; // kNone: no plan yet
    uint64_t range_end; // kNone: no Range
    uint32_t rate;
    bool partners;
    uint64_t urgent_end;
    uint64_t want;
  } cases[] = {
      {"rate unknown: a chunk a second", 1, 100, kNone, kNone, 0, false, kNone, 16},
      {"15 s at 1 MB/s", 10, 1000, kNone, kNone, 1000000, false, kNone, 10 + 147},
      {"the file ends first", 1, 5, kNone, kNone, 0, false, kNone, 5},
      {"the plan's last chunk", 1, 100, 10, kNone, 0, false, kNone, 11},
      {"the plan wins over the Range", 1, 100, 10, 2 * C, 0, false, kNone, 11},
      {"a Range before the plan", 1, 100, kNone, 250000, 0, false, kNone, 4},
      {"partners: urgent seconds only", 3, 100, kNone, kNone, C, true, kNone, 3 + 2},
      {"partners: the play clock is nearer", 3, 100, kNone, kNone, C, true, 4, 4},
      {"partners: the play clock is further", 3, 100, kNone, kNone, C, true, 50, 5},
      {"partners: the file ends first", 3, 4, kNone, kNone, C, true, kNone, 4},
  };
  for (const Case& c : cases) {
    HttpFetchWindowAsk ask;
    ask.current = c.current;
    ask.chunk_count = c.count;
    if (c.plan_last != kNone)
      ask.plan_last = c.plan_last;
    if (c.range_end != kNone)
      ask.range_end = c.range_end;
    ask.byte_rate = c.rate;
    ask.partners = c.partners;
    ask.urgent_end = c.urgent_end;
    EXPECT_EQ(HttpFetchPlan::WindowEnd(ask), c.want) << c.what;
  }
}

// With partners, what none of them holds is asked within 15 s of the play
// clock and of the send position, never less than the urgent window.
TEST(HttpFetchPlanTest, UnheldWindowEnd) {
  struct Case {
    const char* what;
    bool partners;
    uint64_t urgent_end, ahead_end;
    uint64_t want;
  } cases[] = {
      {"no partners: the whole window", false, kNone, 4, 3 + 15},
      {"partners: the play clock ends it", true, kNone, 9, 9},
      {"partners: the send position ends it", true, kNone, 40, 3 + 15},
      {"partners: never below the urgent window", true, 4, 2, 4},
  };
  for (const Case& c : cases) {
    HttpFetchWindowAsk ask;
    ask.current = 3;
    ask.chunk_count = 100;
    ask.byte_rate = C;
    ask.partners = c.partners;
    ask.urgent_end = c.urgent_end;
    ask.ahead_end = c.ahead_end;
    EXPECT_EQ(HttpFetchPlan::UnheldWindowEnd(ask), c.want) << c.what;
  }
  EXPECT_EQ(HttpFetchPlan::ClockEnd(0, C, 3000, 15), 3 + 15 + 1u);
}

TEST(HttpFetchPlanTest, UrgentEnd) {
  struct Case {
    uint64_t start;
    uint32_t rate;
    int64_t elapsed_ms;
    uint64_t want;
  } cases[] = {
      {0, 0, 5000, kNone},        // no rate: no clock
      {0, C, 0, 3},               // 2 s of play: chunks 1-2
      {0, C, 3000, 6},            // 3 s played, 2 more
      {0, C, -500, 3},            // a clock that went back counts as 0
      {10 * C, C, 0, 10 + 2 + 1}, // from a start byte
      {0, C, 1500, 5},            // 3.5 s of bytes: into chunk 4
  };
  for (const Case& c : cases)
    EXPECT_EQ(HttpFetchPlan::UrgentEnd(c.start, c.rate, c.elapsed_ms), c.want)
        << c.start << " " << c.rate << " " << c.elapsed_ms;
}

// One session's asks over time: each step prunes, forgets or chooses, and
// the chosen chunks are asked at that step's time.
TEST(HttpFetchPlanTest, AsksAndReAsks) {
  enum class Op { kChoose, kForget, kPrune };
  struct Step {
    const char* what;
    Op op;
    uint32_t now;
    uint64_t from, end;           // kChoose: the range; kPrune: `from` is the play chunk
    std::set<ChunkIndex> skip;    // kChoose: not wanted; kPrune: done; kForget: forgotten
    std::vector<ChunkIndex> want; // kChoose only
  } steps[] = {
      {"at most six at once", Op::kChoose, 1000, 1, 20, {}, {1, 2, 3, 4, 5, 6}},
      {"all six running", Op::kChoose, 5000, 1, 20, {}, {}},
      {"a slot freed", Op::kForget, 5000, 0, 0, {3}, {}},
      {"the freed chunk is asked at once", Op::kChoose, 5000, 1, 20, {}, {3}},
      {"not yet the retry time", Op::kChoose, 10999, 1, 20, {}, {}},
      {"retry time: asked again (3 still runs)", Op::kChoose, 11000, 1, 20, {}, {1, 2, 4, 5, 6}},
      {"behind the player or held: forgotten", Op::kPrune, 11000, 3, 0, {4}, {}},
      {"only what is wanted", Op::kChoose, 11000, 7, 20, {8, 9}, {7, 10, 11}},
      {"the range ends the choice", Op::kChoose, 25000, 1, 11, {}, {1, 2, 3, 4, 5, 6}},
  };
  HttpFetchPlan plan;
  for (const Step& s : steps) {
    switch (s.op) {
    case Op::kChoose: {
      const auto chosen =
          plan.Choose(s.from, s.end, s.now, [&](ChunkIndex c) { return s.skip.count(c) == 0; });
      EXPECT_EQ(chosen, s.want) << s.what;
      for (ChunkIndex c : chosen)
        plan.Asked(c, s.now);
      break;
    }
    case Op::kForget:
      for (ChunkIndex c : s.skip)
        plan.Forget(c);
      break;
    case Op::kPrune:
      plan.Prune(s.from, [&](ChunkIndex c) { return s.skip.count(c) != 0; });
      for (ChunkIndex c : {1u, 2u, 4u})
        EXPECT_FALSE(plan.IsAsked(c)) << s.what << " " << c;
      EXPECT_TRUE(plan.IsAsked(5)) << s.what;
      break;
    }
  }
}

TEST(HttpFetchPlanTest, AskTimesSurviveTheClockWrapping) {
  HttpFetchPlan plan;
  plan.Asked(1, 0xFFFFF000u);
  EXPECT_EQ(plan.Running(0x00000100u), 1); // 4.4 s later
  EXPECT_TRUE(plan.Choose(1, 2, 0x00000100u, [](ChunkIndex) { return true; }).empty());
  EXPECT_EQ(plan.Running(0xFFFFF000u + 10000), 0);
}

} // namespace
} // namespace vod
