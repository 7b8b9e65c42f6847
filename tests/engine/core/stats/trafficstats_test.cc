// The traffic figures: per-second series that advance lazily, bytes counted
// once into the source a chunk came from, and the bounds that keep a long
// run's figures small.
#include "engine/core/stats/trafficstats.h"

#include <gtest/gtest.h>

#include "engine/core/stats/rateseries.h"
#include "engine/core/stats/stallwatch.h"

namespace vod {
namespace {

FileId File(uint8_t n) {
  FileId f;
  f.bytes.fill(n);
  return f;
}

TEST(RateSeriesTest, SecondsAreCountedApartAndGapsReadAsZero) {
  RateSeries s(10);
  s.Add(100, 5000);
  s.Add(50, 5999);
  s.Add(7, 7001); // second 6 passes with nothing
  EXPECT_EQ(s.Last(3, 8000), (std::vector<uint64_t>{150, 0, 7}));
  // The current second is not whole yet: it is not read.
  s.Add(1000, 8500);
  EXPECT_EQ(s.Last(1, 8999), std::vector<uint64_t>{7});
  EXPECT_EQ(s.Average(3, 9000), (0 + 7 + 1000) / 3u);
}

TEST(RateSeriesTest, AFullRingLaterEverythingIsGone) {
  RateSeries s(5);
  s.Add(100, 1000);
  s.Add(200, 2000);
  EXPECT_EQ(s.Last(4, 60000), (std::vector<uint64_t>{0, 0, 0, 0}));
  s.Add(9, 60000);
  EXPECT_EQ(s.Last(10, 61000), (std::vector<uint64_t>{0, 0, 0, 9})); // capped at size - 1
  // A clock that goes back counts into the newest second.
  s.Add(1, 30000);
  EXPECT_EQ(s.Last(1, 61000), std::vector<uint64_t>{10});
}

class TrafficStatsTest : public ::testing::Test {
protected:
  int64_t now_ = 100000;
  CTrafficStats stats_{[this] { return now_; }};
  const FileId kA = File(1);
  const FileId kB = File(2);
};

TEST_F(TrafficStatsTest, EachChunkCountsOnceIntoItsSource) {
  stats_.NameFile(kA, "/courses/week1/lecture.mp4?sip=origin.example&sport=80");
  stats_.OnChunkStored({kA, 1}, 1000, ChunkSource::kOrigin);
  stats_.OnChunkStored({kA, 2}, 2000, ChunkSource::kPartner);
  stats_.OnChunkStored({kA, 0}, 50, ChunkSource::kCache); // only origin and partners store
  // Played: 1 and 2 came for this play; 3 was held from before (cache).
  const int64_t play = now_;
  for (ChunkIndex i : {1u, 2u, 3u})
    stats_.OnChunkPlayed({kA, i}, 400, play);
  stats_.OnChunkRejected(kA, ChunkRejection::kCrc);
  stats_.OnChunkRejected(kB, ChunkRejection::kSize);
  stats_.OnChunkRejected(kB, ChunkRejection::kUnrequested);
  stats_.OnStall(kA);

  const TrafficSnapshot s = stats_.Snapshot();
  EXPECT_EQ(s.totals.origin_bytes, 1000u);
  EXPECT_EQ(s.totals.partner_bytes, 2000u);
  EXPECT_EQ(s.totals.cache_bytes, 400u);
  EXPECT_EQ(s.totals.rejected_crc, 1u);
  EXPECT_EQ(s.totals.rejected_size, 1u);
  EXPECT_EQ(s.totals.rejected_unrequested, 1u);
  EXPECT_EQ(s.totals.stalls, 1u);
  ASSERT_EQ(s.files.size(), 2u);
  const FileTraffic& a = s.files[0].id == kA ? s.files[0] : s.files[1];
  EXPECT_EQ(a.name, "lecture.mp4"); // no query, no folders
  EXPECT_EQ(a.counters.cache_bytes, 400u);
  EXPECT_EQ(a.chunks, (std::vector<ChunkSource>{ChunkSource::kNone, ChunkSource::kOrigin,
                                                ChunkSource::kPartner, ChunkSource::kCache}));
  // A later play of the same chunks gets them all from the cache.
  now_ += 60000;
  for (ChunkIndex i : {1u, 2u, 3u})
    stats_.OnChunkPlayed({kA, i}, 400, now_ - 1);
  EXPECT_EQ(stats_.Snapshot().totals.cache_bytes, 1600u);
}

TEST_F(TrafficStatsTest, RatesAndHistoryFollowTheClock) {
  stats_.OnLinkUp(7, "10.0.0.2:8100", /*udt=*/false);
  stats_.OnLinkUp(8, "10.0.0.3:7100", /*udt=*/true);
  for (int s = 0; s < 3; ++s) {
    stats_.OnChunkStored({kA, static_cast<ChunkIndex>(s + 1)}, 3000, ChunkSource::kOrigin);
    stats_.OnChunkStored({kA, static_cast<ChunkIndex>(s + 10)}, 6000, ChunkSource::kPartner);
    stats_.OnPartnerReceived(7, 6000);
    stats_.OnUploaded(8, kA, 900);
    now_ += 1000;
  }
  EXPECT_EQ(stats_.DownloadRate(), 9000u);
  const TrafficSnapshot s = stats_.Snapshot();
  EXPECT_EQ(s.upload_rate, 900u);
  ASSERT_EQ(s.history.size(), CTrafficStats::kHistorySeconds);
  EXPECT_EQ(s.history.back()[kFlowOrigin], 3000u);
  EXPECT_EQ(s.history.back()[kFlowPartner], 6000u);
  EXPECT_EQ(s.history.back()[kFlowUpload], 900u);
  ASSERT_EQ(s.partners.size(), 2u);
  EXPECT_EQ(s.partners[0].transport, "TCP");
  EXPECT_EQ(s.partners[0].bytes_from, 18000u);
  EXPECT_EQ(s.partners[0].rate_from, 6000u);
  EXPECT_EQ(s.partners[1].transport, "UDT");
  EXPECT_EQ(s.partners[1].bytes_to, 2700u);
  // Nothing moves for a while: the rates fall to 0, the totals stay.
  now_ += 10000;
  EXPECT_EQ(stats_.DownloadRate(), 0u);
  stats_.OnLinkDown(7);
  EXPECT_EQ(stats_.Snapshot().partners.size(), 1u);
  EXPECT_EQ(stats_.Snapshot().totals.partner_bytes, 18000u);
}

TEST_F(TrafficStatsTest, FilesAndChunkMapsStayBounded) {
  for (uint32_t i = 0; i < CTrafficStats::kMaxFiles + 5; ++i) {
    FileId f;
    f.bytes[0] = static_cast<uint8_t>(i);
    f.bytes[1] = 0x55;
    now_ += 1;
    stats_.OnChunkStored({f, 1}, 10, ChunkSource::kOrigin);
  }
  now_ += 1;
  stats_.OnChunkStored({kA, 0xFFFFFFF0u}, 10, ChunkSource::kOrigin); // a wild index
  const TrafficSnapshot s = stats_.Snapshot();
  EXPECT_EQ(s.files.size(), CTrafficStats::kMaxFiles);
  EXPECT_EQ(s.files[0].id, kA); // the most recent first
  EXPECT_TRUE(s.files[0].chunks.empty());
  EXPECT_EQ(s.totals.origin_bytes, 10u * (CTrafficStats::kMaxFiles + 6));
}

TEST(StallWatchTest, OneStallPerWaitLongerThanASecond) {
  StallWatch w;
  EXPECT_FALSE(w.Waiting(0xFFFFFF00u)); // across the tick wrap
  EXPECT_FALSE(w.Waiting(0xFFFFFF00u + 1000));
  EXPECT_TRUE(w.Waiting(0xFFFFFF00u + 1001));
  EXPECT_FALSE(w.Waiting(0xFFFFFF00u + 5000)); // the same wait
  w.Served();
  EXPECT_FALSE(w.Waiting(10000));
  w.Served(); // a short wait is no stall
  EXPECT_FALSE(w.Waiting(20000));
  EXPECT_TRUE(w.Waiting(21500));
}

} // namespace
} // namespace vod
