#include "engine/core/channelurl/hostresolver.h"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

#include "tests/support/waituntil.h"

namespace vod {
namespace {

// A lookup that answers only once released, standing in for a name server
// that does not reply.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  NameLookup Lookup() {
    return [this](const std::string&, std::vector<uint32_t>* ips) {
      std::unique_lock<std::mutex> lock(mutex);
      ++entered;
      cv.wait(lock, [this] { return open; });
      ips->push_back(1);
      return true;
    };
  }
};

TEST(HostResolverTest, LoopbackNameThroughTheSystemResolver) {
  // "localhost" comes from the hosts file; no query leaves the machine.
  std::vector<uint32_t> ips;
  ASSERT_TRUE(CHostResolver::LookupWithTimeout("localhost", &ips));
  EXPECT_NE(std::find(ips.begin(), ips.end(), 0x7F000001u), ips.end());
  std::vector<uint32_t> none;
  EXPECT_FALSE(CHostResolver::LookupWithTimeout(
      "x", &none, [](const std::string&, std::vector<uint32_t>*) { return false; }));
  EXPECT_TRUE(none.empty());
}

TEST(HostResolverTest, StalledLookupsAreAbandonedAndBounded) {
  // The gate must outlive the helper threads: they finish after the test body
  // has stopped waiting for them.
  auto gate = std::make_shared<Gate>();
  NameLookup lookup = [gate](const std::string& host, std::vector<uint32_t>* ips) {
    return gate->Lookup()(host, ips);
  };
  const std::chrono::milliseconds short_wait(20);
  for (int i = 0; i < CHostResolver::kMaxBackgroundLookups; ++i) {
    std::vector<uint32_t> ips;
    EXPECT_FALSE(CHostResolver::LookupWithTimeout("stalled", &ips, lookup, short_wait));
    EXPECT_TRUE(ips.empty());
  }
  EXPECT_EQ(CHostResolver::BackgroundLookupsForTesting(), CHostResolver::kMaxBackgroundLookups);
  // At the cap a new lookup fails without starting another thread.
  std::vector<uint32_t> ips;
  EXPECT_FALSE(CHostResolver::LookupWithTimeout("stalled", &ips, lookup, short_wait));
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    EXPECT_EQ(gate->entered, CHostResolver::kMaxBackgroundLookups);
  }
  gate->Open();
  EXPECT_TRUE(test::WaitUntil([] { return CHostResolver::BackgroundLookupsForTesting() == 0; }));
  // Answers in time once the name server replies again.
  EXPECT_TRUE(CHostResolver::LookupWithTimeout("stalled", &ips, lookup));
  EXPECT_EQ(ips, std::vector<uint32_t>{1});
}

} // namespace
} // namespace vod
