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

} // namespace
} // namespace vod
