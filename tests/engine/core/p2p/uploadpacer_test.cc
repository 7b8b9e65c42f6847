// The upload limit on a simulated clock: a partner that asks for chunk after
// chunk gets the limit's bytes over 30 s, whole chunks even below one chunk a
// second, and nothing is held back without a limit.
#include "engine/core/p2p/uploadpacer.h"

#include <gtest/gtest.h>

#include "engine/wire/fileid.h"

namespace vod {
namespace {

// Bytes sent in `ms` to a partner that asks again as soon as it may.
uint64_t Pull(UploadPacer& pacer, int64_t start, int64_t ms, uint64_t chunk) {
  uint64_t sent = 0;
  for (int64_t t = start; t < start + ms;) {
    const int64_t wait = pacer.Take(chunk, t);
    if (wait == 0)
      sent += chunk;
    else
      t += wait;
  }
  return sent;
}

TEST(UploadPacerTest, ThirtySecondsOfPullingMeetTheLimit) {
  for (uint64_t limit : {20000ull, 100000ull, 250000ull, 1000000ull, 8000000ull}) {
    SCOPED_TRACE(limit);
    UploadPacer pacer;
    pacer.SetLimit(limit, 5000);
    const uint64_t sent = Pull(pacer, 5000, 30000, kHttpChunkSize);
    const double rate = static_cast<double>(sent) / 30.0;
    EXPECT_GE(rate, 0.9 * static_cast<double>(limit));
    EXPECT_LE(rate, 1.1 * static_cast<double>(limit));
  }
}

TEST(UploadPacerTest, AnIdleStretchSavesNoMoreThanTheBurst) {
  UploadPacer pacer;
  pacer.SetLimit(200000, 0);
  EXPECT_EQ(pacer.Take(kHttpChunkSize, 0), 0); // the first chunk goes at once
  EXPECT_GT(pacer.Take(kHttpChunkSize, 1), 0); // then the debt is paid off
  // A minute of silence, then pulling: at most one second's worth extra.
  const uint64_t sent = Pull(pacer, 60000, 10000, kHttpChunkSize);
  EXPECT_LE(sent, 11 * 200000u + kHttpChunkSize);
}

TEST(UploadPacerTest, WithoutALimitNothingWaits) {
  UploadPacer pacer;
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(pacer.Take(kHttpChunkSize, 0), 0);
  pacer.SetLimit(100000, 0);
  pacer.Take(kHttpChunkSize, 0);
  pacer.SetLimit(UploadPacer::kUnlimited, 0);
  EXPECT_EQ(pacer.Take(kHttpChunkSize, 0), 0);
}

} // namespace
} // namespace vod
