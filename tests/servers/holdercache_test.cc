// The tracker's short-lived copy of holder lists read from Redis: which
// holders it gives, how long a list counts as fresh, and its size bounds.
#include <gtest/gtest.h>

#include "servers/tracker/holdercache.h"

namespace vod {
namespace {

using servers::HolderCache;
using servers::HolderEntry;
using servers::PeerRecord;

constexpr int64_t kNow = 1'000'000;
constexpr int64_t kPeerMs = 60'000;
constexpr int64_t kFileMs = 900'000;

PeerId Id(uint8_t n) {
  PeerId id{};
  id.fill(n);
  return id;
}

FileId File(uint8_t n) {
  FileId f;
  f.bytes.fill(n);
  return f;
}

HolderEntry Holder(uint8_t n, int64_t reported, int64_t last_seen) {
  PeerRecord r;
  r.id = Id(n);
  r.last_seen_ms = last_seen;
  return {Id(n), reported, r};
}

std::vector<PeerId> Ids(const std::vector<PeerRecord>& records) {
  std::vector<PeerId> ids;
  for (const PeerRecord& r : records)
    ids.push_back(r.id);
  return ids;
}

// Newest report first; the requester, gone peers, peers silent for the peer
// time-out and reports older than the file time-out are skipped.
TEST(HolderCacheTest, GivesLiveHoldersNewestFirstUpToTheMost) {
  HolderCache cache(1000, 8, 64);
  HolderEntry gone{Id(4), kNow - 3, std::nullopt};
  ASSERT_TRUE(cache.PutList(File(1),
                            {Holder(1, kNow - 1, kNow), Holder(9, kNow - 2, kNow), gone,
                             Holder(5, kNow - 4, kNow - kPeerMs), Holder(6, kNow - kFileMs, kNow),
                             Holder(2, kNow - 10, kNow), Holder(3, kNow - 11, kNow)},
                            true, 7, kNow));
  const struct {
    size_t max;
    std::vector<PeerId> want;
  } cases[] = {{10, {Id(1), Id(2), Id(3)}}, {2, {Id(1), Id(2)}}, {0, {}}};
  for (const auto& c : cases)
    EXPECT_EQ(Ids(cache.Candidates(File(1), Id(9), c.max, kNow, kPeerMs, kFileMs)), c.want)
        << c.max;
  EXPECT_TRUE(cache.Candidates(File(2), Id(9), 10, kNow, kPeerMs, kFileMs).empty());
}

// A list is fresh for less than its age and deep enough; an outdated one
// still answers (for requests queued before) but is read again.
TEST(HolderCacheTest, FreshOnlyWithinItsAgeAndDepth) {
  HolderCache cache(1000, 8, 64);
  ASSERT_TRUE(cache.PutList(File(1), {Holder(1, kNow, kNow)}, false, 5, kNow));
  ASSERT_TRUE(cache.PutList(File(2), {Holder(1, kNow, kNow)}, true, 5, kNow));
  EXPECT_TRUE(cache.Fresh(File(1), 5, kNow + 999));
  EXPECT_FALSE(cache.Fresh(File(1), 5, kNow + 1000));
  EXPECT_FALSE(cache.Fresh(File(1), 5, kNow - 1)); // the clock went back
  EXPECT_FALSE(cache.Fresh(File(1), 7, kNow));     // read too shallow
  EXPECT_TRUE(cache.Fresh(File(2), 7, kNow));      // but complete
  cache.Outdate(File(1));
  EXPECT_FALSE(cache.Fresh(File(1), 5, kNow));
  EXPECT_EQ(Ids(cache.Candidates(File(1), Id(9), 5, kNow, kPeerMs, kFileMs)),
            std::vector<PeerId>{Id(1)});
}

// Lists and records are bounded: past either bound a list is not kept
// until what has aged out is dropped.
TEST(HolderCacheTest, KeepsNoMoreListsOrRecordsThanItsBounds) {
  HolderCache cache(1000, 2, 3);
  EXPECT_TRUE(
      cache.PutList(File(1), {Holder(1, kNow, kNow), Holder(2, kNow, kNow)}, true, 5, kNow));
  EXPECT_FALSE(cache.PutList(File(2), {Holder(3, kNow, kNow), Holder(4, kNow, kNow)}, true, 5,
                             kNow)); // a fourth record
  EXPECT_TRUE(
      cache.PutList(File(2), {Holder(1, kNow, kNow), Holder(3, kNow, kNow)}, true, 5, kNow));
  EXPECT_FALSE(cache.PutList(File(3), {}, true, 5, kNow));       // a third list
  EXPECT_TRUE(cache.PutList(File(3), {}, true, 5, kNow + 1000)); // the others aged out
}

} // namespace
} // namespace vod
