// The few chunks a session keeps when the cache cannot store them: which are
// kept, which give way when the hold is full, and what sending drops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/http/unstoredchunks.h"

namespace vod {
namespace {

// Each chunk gets its own length (10 + index) and fill byte, so a Find that returns another
// chunk's data shows up.
std::vector<uint8_t> Bytes(ChunkIndex index) {
  return std::vector<uint8_t>(10 + index, static_cast<uint8_t>(index));
}

// Scans indexes 0 to 63, which covers every index the cases use (the largest is 30).
std::vector<ChunkIndex> Held(const UnstoredChunks& hold) {
  std::vector<ChunkIndex> held;
  for (ChunkIndex i = 0; i < 64; ++i)
    if (hold.Has(i))
      held.push_back(i);
  return held;
}

TEST(UnstoredChunksTest, KeepsWhatThePlayerWaitsForWithinItsBound) {
  constexpr size_t kMax = UnstoredChunks::kMaxChunks;
  static_assert(kMax == 8, "the table below is written for a hold of 8");
  struct Case {
    std::string name;
    std::vector<ChunkIndex> before; // kept first, with play position 10
    ChunkIndex index;
    ChunkIndex play;
    bool kept;
    std::vector<ChunkIndex> after;
  };
  // In the full cases, 18 is nearer to play 10 than 30 is, so 30 is pushed out. 19 is farther than
  // every held chunk, so it is refused. At play 13, chunks 11 and 12 are behind and freed, so 20
  // fits with seven held.
  const std::vector<Case> cases = {
      {"the chunk to send next", {}, 10, 10, true, {10}},
      {"a chunk ahead", {11}, 14, 10, true, {11, 14}},
      {"a chunk already sent", {}, 9, 10, false, {}},
      {"the same chunk again replaces it", {12}, 12, 10, true, {12}},
      {"full: a nearer chunk pushes the farthest out",
       {11, 12, 13, 14, 15, 16, 17, 30},
       18,
       10,
       true,
       {11, 12, 13, 14, 15, 16, 17, 18}},
      {"full: a farther chunk is refused",
       {11, 12, 13, 14, 15, 16, 17, 18},
       19,
       10,
       false,
       {11, 12, 13, 14, 15, 16, 17, 18}},
      {"chunks behind the play position make room",
       {11, 12, 13, 14, 15, 16, 17, 18},
       20,
       13,
       true,
       {13, 14, 15, 16, 17, 18, 20}},
  };
  for (const Case& c : cases) {
    UnstoredChunks hold;
    for (ChunkIndex i : c.before)
      ASSERT_TRUE(hold.Keep(i, Bytes(i), 10)) << c.name;
    EXPECT_EQ(hold.Keep(c.index, Bytes(c.index), c.play), c.kept) << c.name;
    EXPECT_EQ(Held(hold), c.after) << c.name;
    // The hold must never exceed kMaxChunks, including in the case that replaces a chunk.
    EXPECT_LE(hold.size(), kMax) << c.name;
    for (ChunkIndex i : c.after)
      EXPECT_EQ(std::vector<uint8_t>(hold.Find(i)->begin(), hold.Find(i)->end()), Bytes(i))
          << c.name << " chunk " << i;
  }
}

TEST(UnstoredChunksTest, SendingDropsWhatIsBehind) {
  UnstoredChunks hold;
  for (ChunkIndex i = 3; i < 7; ++i)
    hold.Keep(i, Bytes(i), 3);
  // DropBefore(5) removes 3 and 4 but keeps 5 itself. Drop(6) removes only the chunk named.
  hold.DropBefore(5);
  EXPECT_EQ(Held(hold), (std::vector<ChunkIndex>{5, 6}));
  hold.Drop(6);
  EXPECT_EQ(Held(hold), (std::vector<ChunkIndex>{5}));
  EXPECT_FALSE(hold.Find(6));
}

} // namespace
} // namespace vod
