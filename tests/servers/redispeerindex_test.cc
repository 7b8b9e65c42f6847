// The Redis index against real redis-servers, where one tracker process is
// not the whole story: what another tracker on the same Redis changes shows
// here within the holder cache's age, and the entry bound stays right when
// Redis evicts keys under maxmemory.
#include <algorithm>
#include <functional>
#include <hiredis/hiredis.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servers/tracker/redispeerindex.h"
#include "tests/servers/redisinstance.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using servers::PeerRecord;
using servers::RedisPeerIndex;
using servers::TouchResult;

constexpr int64_t kStart = 1'000'000'000;

PeerRecord Record(uint32_t n) {
  PeerRecord r;
  r.id.fill(0);
  std::copy_n(reinterpret_cast<const uint8_t*>(&n), sizeof(n), r.id.begin());
  r.id[15] = 0xA5;
  r.info.global = SocketAddress(0x7F000001, static_cast<uint16_t>(2000 + n % 60000));
  r.info.local = SocketAddress(0x0A000000u + n, 8100);
  return r;
}

FileId File(uint32_t n) {
  FileId f;
  f.bytes.fill(0x5A);
  std::copy_n(reinterpret_cast<const uint8_t*>(&n), sizeof(n), f.bytes.begin());
  return f;
}

// One tracker's index, driven step by step as the tracker's loop does (each
// step queued, then flushed).
class Tracker {
public:
  Tracker(uint16_t port, const std::string& prefix, servers::IndexTimeouts timeouts = {})
      : index_(std::make_unique<RedisPeerIndex>("127.0.0.1", port, prefix, timeouts)) {}
  bool Connected() {
    return test::WaitUntil([&] { return index_->healthy(); });
  }
  TouchResult Report(const PeerRecord& r, std::vector<FileId> files, int64_t now) {
    TouchResult out;
    index_->Report(r, std::move(files), now, [&](const TouchResult& t) { out = t; });
    index_->Flush();
    return out;
  }
  std::vector<PeerId> Holders(const PeerRecord& asker, const FileId& file, int64_t now) {
    std::vector<PeerId> ids;
    index_->Request(asker, file, 20, now, [&](const TouchResult&, std::vector<PeerRecord> list) {
      for (const PeerRecord& r : list)
        ids.push_back(r.id);
    });
    index_->Flush();
    return ids;
  }
  bool Leave(const PeerRecord& r, int64_t now) {
    bool out = false;
    index_->Leave(r.id, r.info.global, now, [&](bool removed) { out = removed; });
    index_->Flush();
    return out;
  }
  bool Remove(const PeerRecord& r, const FileId& file, bool named, int64_t now) {
    bool out = false;
    index_->RemoveFile(named ? std::optional<PeerId>(r.id) : std::nullopt, r.info.global, file, now,
                       [&](bool removed) { out = removed; });
    index_->Flush();
    return out;
  }
  RedisPeerIndex& index() { return *index_; }

private:
  std::unique_ptr<RedisPeerIndex> index_;
};

// A plain connection for looking at (and squeezing) the server.
class RawRedis {
public:
  explicit RawRedis(uint16_t port) : c_(redisConnect("127.0.0.1", port)) {}
  ~RawRedis() { redisFree(c_); }
  // The integer or status/string answer of one command ("" on failure).
  std::string Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    std::string out;
    if (r != nullptr && r->type == REDIS_REPLY_INTEGER)
      out = std::to_string(r->integer);
    else if (r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS))
      out.assign(r->str, r->len);
    if (r != nullptr)
      freeReplyObject(r);
    return out;
  }
  // used_memory from INFO.
  long long UsedMemory() {
    const std::string info = Command({"INFO", "memory"});
    const size_t at = info.find("used_memory:");
    return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + 12);
  }
  // How many (file, identity) entries the file sets under `prefix` hold.
  long long Entries(const std::string& prefix) {
    long long total = 0;
    std::string cursor = "0";
    do {
      auto* r = static_cast<redisReply*>(
          redisCommand(c_, "SCAN %s MATCH %sf:* COUNT 1000", cursor.c_str(), prefix.c_str()));
      if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2)
        return -1;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      std::vector<std::string> keys;
      for (size_t i = 0; i < r->element[1]->elements; ++i)
        keys.emplace_back(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
      freeReplyObject(r);
      for (const std::string& k : keys)
        total += std::atoll(Command({"ZCARD", k}).c_str());
    } while (cursor != "0");
    return total;
  }

private:
  redisContext* c_;
};

class RedisIndexTest : public ::testing::Test {
protected:
  void StartRedis(const std::vector<std::string>& options = {}) {
    std::string error;
    if (!redis_.Start(&error, options))
      GTEST_SKIP() << "no Redis: " << error;
  }
  test::RedisInstance redis_;
};

// A change made through tracker A reaches tracker B's answers once B's
// kept holder list has aged out, for each kind of change.
TEST_F(RedisIndexTest, WhatAnotherTrackerChangesShowsWithinTheCacheAge) {
  StartRedis();
  if (HasFatalFailure() || IsSkipped())
    return;
  const PeerRecord holder = Record(1), newcomer = Record(2), asker = Record(9);
  const FileId file = File(1);
  const struct {
    const char* change;
    std::function<bool(Tracker&, int64_t)> apply;
    std::vector<PeerId> after;
  } cases[] = {
      {"leave", [&](Tracker& a, int64_t t) { return a.Leave(holder, t); }, {}},
      {"named removal", [&](Tracker& a, int64_t t) { return a.Remove(holder, file, true, t); }, {}},
      {"removal by address",
       [&](Tracker& a, int64_t t) { return a.Remove(holder, file, false, t); },
       {}},
      {"new holder",
       [&](Tracker& a, int64_t t) { return !a.Report(newcomer, {file}, t).refused; },
       {newcomer.id, holder.id}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string prefix = "c" + std::to_string(++round) + ":";
    Tracker a(redis_.port(), prefix), b(redis_.port(), prefix);
    ASSERT_TRUE(a.Connected() && b.Connected());
    const int64_t age = RedisPeerIndex::DefaultCacheMs({});
    ASSERT_GT(age, 0);
    ASSERT_LE(age, RedisPeerIndex::kMaxCacheMs);
    int64_t now = kStart;
    ASSERT_FALSE(a.Report(holder, {file}, now).refused);
    ASSERT_FALSE(b.Report(asker, {}, now).refused);
    // Both keep the list.
    ASSERT_EQ(a.Holders(asker, file, now), std::vector<PeerId>{holder.id});
    ASSERT_EQ(b.Holders(asker, file, now), std::vector<PeerId>{holder.id});
    now += 1;
    ASSERT_TRUE(c.apply(a, now));
    // Tracker A itself answers from its own writes at once.
    EXPECT_EQ(a.Holders(asker, file, now), c.after);
    now += age;
    EXPECT_EQ(b.Holders(asker, file, now), c.after);
  }
}

// With a batch in flight while the next is queued, answers still come in
// the order asked, and one answered from the kept holder list reflects the
// writes answered before it, not the list as it was when it was queued.
TEST_F(RedisIndexTest, PipelinedBatchesAreAnsweredInOrderOfTheirWrites) {
  StartRedis();
  if (HasFatalFailure() || IsSkipped())
    return;
  Tracker tracker(redis_.port(), "p:");
  ASSERT_TRUE(tracker.Connected());
  const PeerRecord holder = Record(1), asker = Record(9);
  const FileId file = File(1);
  ASSERT_FALSE(tracker.Report(holder, {file}, kStart).refused);
  ASSERT_FALSE(tracker.Report(asker, {}, kStart).refused);
  ASSERT_EQ(tracker.Holders(asker, file, kStart), std::vector<PeerId>{holder.id});

  RedisPeerIndex& index = tracker.index();
  std::vector<std::string> answers;
  auto ask = [&] {
    index.Request(asker, file, 20, kStart, [&](const TouchResult&, std::vector<PeerRecord> list) {
      answers.push_back("list of " + std::to_string(list.size()));
    });
  };
  index.Leave(holder.id, holder.info.global, kStart,
              [&](bool removed) { answers.push_back(removed ? "left" : "not left"); });
  index.Pump();
  ask(); // queued while the leave is in flight
  index.Pump();
  EXPECT_EQ(answers, std::vector<std::string>{"left"});
  ask();
  index.Flush();
  EXPECT_EQ(answers, (std::vector<std::string>{"left", "list of 0", "list of 0"}));
}

// Redis under maxmemory with an LRU policy evicts file sets the tracker
// counted: the count of entries must come back to what Redis holds (the
// sweep repairs it), so that new entries are taken up to the bound again,
// and no further.
TEST_F(RedisIndexTest, TheEntryBoundFollowsWhatRedisEvicted) {
  StartRedis({"--maxmemory", "64mb", "--maxmemory-policy", "allkeys-lru"});
  if (HasFatalFailure() || IsSkipped())
    return;
  servers::IndexTimeouts bounds;
  bounds.max_file_entries = 3000;
  const std::string prefix = "e:";
  Tracker tracker(redis_.port(), prefix, bounds);
  ASSERT_TRUE(tracker.Connected());
  RawRedis raw(redis_.port());
  int64_t now = kStart;
  uint32_t next_file = 0;
  auto files = [&](size_t n) {
    std::vector<FileId> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(File(next_file++));
    return out;
  };
  for (uint32_t p = 0; p < 1000; ++p)
    ASSERT_FALSE(tracker.Report(Record(p), files(3), now).refused) << p;
  ASSERT_EQ(raw.Entries(prefix), 3000);
  ASSERT_TRUE(tracker.Report(Record(5000), files(1), now).refused); // at the bound

  // Squeeze: the least recently used keys (the first reports' sets among
  // them) go until Redis fits again; then it gets room back.
  const long long used = raw.UsedMemory();
  ASSERT_EQ(raw.Command({"CONFIG", "SET", "maxmemory", std::to_string(used - 300'000)}), "OK");
  for (int i = 0; i < 100 && raw.UsedMemory() > used - 300'000; ++i)
    raw.Command({"SET", "squeeze", "x"});
  ASSERT_EQ(raw.Command({"CONFIG", "SET", "maxmemory", "64mb"}), "OK");
  const long long left = raw.Entries(prefix);
  ASSERT_LT(left, 3000) << "nothing was evicted";

  // The once-a-second sweep, well past a full pass over the keys.
  for (int i = 0; i < 60; ++i)
    tracker.index().Expire(now);
  // New peers, so that evicted records do not matter.
  for (long long i = left; i < 3000; ++i)
    ASSERT_FALSE(tracker.Report(Record(6000 + static_cast<uint32_t>(i)), files(1), now).refused)
        << "entry " << i << " of 3000 refused";
  EXPECT_TRUE(tracker.Report(Record(9999), files(1), now).refused);
  EXPECT_EQ(raw.Entries(prefix), 3000);
}

} // namespace
} // namespace vod
