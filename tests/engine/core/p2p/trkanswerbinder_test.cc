// Which tracker answers are awaited, with the ticks given: the answer window
// (across the tick counter's wrap), one answer per request, the caps.
#include "engine/core/p2p/trkanswerbinder.h"

#include <gtest/gtest.h>

#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"

namespace vod {
namespace {

FileId File(uint8_t b) {
  FileId f;
  f.bytes.fill(b);
  return f;
}

PacketPtr PeerRequest(const FileId& f) {
  return BuildTrkPeerRequest(f, PeerId{}, CPeerAddrInfo{});
}

TEST(TrkAnswerBinderTest, AnAnswerIsTakenOnlyWithinTheWindowOfItsRequest) {
  constexpr uint32_t kWindow = CTrkAnswerBinder::kAnswerWindowMs;
  struct Case {
    const char* name;
    uint32_t sent;
    uint32_t answered;
    bool taken;
  };
  const Case cases[] = {
      {"at once", 1000, 1000, true},
      {"at the end of the window", 1000, 1000 + kWindow, true},
      {"just after it", 1000, 1001 + kWindow, false},
      {"before the request", 1000, 999, false},
      {"across the wrap of the tick", 0xFFFFFF00u, 0x100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTrkAnswerBinder binder;
    binder.OnSent(*PeerRequest(File(1)), c.sent);
    EXPECT_EQ(binder.TakePeerList(File(1), c.answered), c.taken);
    EXPECT_EQ(binder.TakeAddress(c.answered), c.taken);
  }
}

TEST(TrkAnswerBinderTest, EachRequestBuysOneAnswerUpToTheCap) {
  CTrkAnswerBinder binder;
  const FileId file = File(2);
  // Nothing sent, or a message that asks for nothing.
  binder.OnSent(*BuildTrkLeave(PeerId{}), 10);
  binder.OnSent(*BuildTrkFileRemove(file, std::nullopt), 10);
  EXPECT_FALSE(binder.TakeAddress(10));
  EXPECT_FALSE(binder.TakePeerList(file, 10));

  for (uint32_t i = 0; i < CTrkAnswerBinder::kMaxOutstanding + 3; ++i)
    binder.OnSent(*PeerRequest(file), 20);
  for (uint32_t i = 0; i < CTrkAnswerBinder::kMaxOutstanding; ++i) {
    EXPECT_TRUE(binder.TakePeerList(file, 30));
    EXPECT_TRUE(binder.TakeAddress(30));
  }
  EXPECT_FALSE(binder.TakePeerList(file, 30));
  EXPECT_FALSE(binder.TakeAddress(30));
  EXPECT_FALSE(binder.TakePeerList(File(3), 30));

  // Requests that expired unanswered do not add to a fresh one.
  binder.OnSent(*PeerRequest(file), 100);
  binder.OnSent(*PeerRequest(file), 100);
  binder.OnSent(*PeerRequest(file), 200 + CTrkAnswerBinder::kAnswerWindowMs);
  EXPECT_TRUE(binder.TakePeerList(file, 210 + CTrkAnswerBinder::kAnswerWindowMs));
  EXPECT_FALSE(binder.TakePeerList(file, 210 + CTrkAnswerBinder::kAnswerWindowMs));

  binder.OnSent(*PeerRequest(file), 300);
  binder.Clear();
  EXPECT_FALSE(binder.TakePeerList(file, 300));
  EXPECT_FALSE(binder.TakeAddress(300));
}

TEST(TrkAnswerBinderTest, PastTheFileLimitTheRequestAskedLongestAgoGoes) {
  CTrkAnswerBinder binder;
  for (size_t i = 0; i <= CTrkAnswerBinder::kMaxFiles; ++i) {
    FileId f;
    f.bytes[0] = static_cast<uint8_t>(i);
    f.bytes[1] = static_cast<uint8_t>(i >> 8);
    binder.OnSent(*PeerRequest(f), static_cast<uint32_t>(i));
  }
  FileId first, last;
  last.bytes[0] = static_cast<uint8_t>(CTrkAnswerBinder::kMaxFiles);
  last.bytes[1] = static_cast<uint8_t>(CTrkAnswerBinder::kMaxFiles >> 8);
  FileId second;
  second.bytes[0] = 1;
  EXPECT_FALSE(binder.TakePeerList(first, 2000));
  EXPECT_TRUE(binder.TakePeerList(second, 2000));
  EXPECT_TRUE(binder.TakePeerList(last, 2000));
}

// A tracker that does not take a report answers it with the identity to use,
// in a list for no file: one such list per recent report. A list for a file
// tells which identity its request carried, so the client can see that the
// tracker gave another.
TEST(TrkAnswerBinderTest, AListForNoFileAnswersAReportAndAListTellsTheIdentityAsked) {
  CTrkAnswerBinder binder;
  const FileId none{};
  EXPECT_FALSE(binder.TakePeerList(none, 10)); // nothing reported
  binder.OnSent(*BuildTrkStatus(PeerId{}, CPeerAddrInfo{}, {}), 10);
  PeerId as;
  as.fill(0xEE);
  EXPECT_TRUE(binder.TakePeerList(none, 20, &as));
  EXPECT_EQ(as, PeerId{});
  EXPECT_FALSE(binder.TakePeerList(none, 20)); // one per report
  binder.OnSent(*BuildTrkStatus(PeerId{}, CPeerAddrInfo{}, {}), 30);
  EXPECT_FALSE(binder.TakePeerList(none, 31 + CTrkAnswerBinder::kAnswerWindowMs));

  PeerId first, second;
  first.fill(1);
  second.fill(2);
  binder.OnSent(*BuildTrkPeerRequest(File(4), first, CPeerAddrInfo{}), 40);
  binder.OnSent(*BuildTrkPeerRequest(File(4), second, CPeerAddrInfo{}), 41);
  EXPECT_TRUE(binder.TakePeerList(File(4), 50, &as));
  EXPECT_EQ(as, second);                          // the last request's
  EXPECT_FALSE(binder.TakePeerList(File(5), 50)); // a report buys no list of a file
}

} // namespace
} // namespace vod
