// The cache manager over a real store in a temporary folder: pushes and
// reads, watchers, eviction, the tracker messages it hands out, and the
// application record's persistent facts on the same database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/message.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachefolder.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/cache/cachepartnersink.h"
#include "engine/core/cache/cacherecords.h"
#include "engine/core/cache/cachestore.h"
#include "engine/core/cache/cachetrackersink.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/session/session.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

FileId Id(uint8_t seed) {
  FileId id;
  id.bytes.fill(seed);
  return id;
}

// A meta chunk of `size` bytes announcing `count` chunks.
std::vector<uint8_t> Meta(uint32_t count, size_t size = 32) {
  std::vector<uint8_t> bytes(std::max<size_t>(size, 4), 0xEE);
  StoreBE32(bytes.data(), count);
  return bytes;
}

std::vector<uint8_t> Data(const ChunkKey& key, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(key.file.bytes[0] + key.index * 13 + i * 7);
  return bytes;
}

class FakeSession : public CSession {
public:
  explicit FakeSession(FileId id) : id_(id) {}
  void OnTimer() override {}
  void Pump() override {}
  void OnMetaReady() override { ++metas; }
  void OnChunkArrived(int code) override { codes.push_back(code); }
  void OnChunkUnstored(const Chunk& chunk) override {
    unstored.emplace_back(chunk.key.index,
                          std::vector<uint8_t>(chunk.data, chunk.data + chunk.length));
  }
  FileId GetFileId() const override { return id_; }
  ChunkPick PickChunkForPartner(CPartnerLink*) override { return {}; }
  void Close() override { ++closes; }

  int metas = 0;
  int closes = 0;
  std::vector<int> codes;
  std::vector<std::pair<ChunkIndex, std::vector<uint8_t>>> unstored;

private:
  FileId id_;
};

struct SentPacket {
  uint16_t protocol;
  uint8_t type;
  std::vector<uint8_t> payload;
};

class FakeTracker : public CacheTrackerSink {
public:
  bool SendToTracker(CMsgPacket* packet) override {
    sent.push_back({packet->protocol(), packet->type(),
                    std::vector<uint8_t>(packet->payload().begin(), packet->payload().end())});
    return accept;
  }
  std::vector<uint8_t> Types() const {
    std::vector<uint8_t> types;
    for (const SentPacket& p : sent)
      types.push_back(p.type);
    return types;
  }
  bool accept = true;
  std::vector<SentPacket> sent;
};

class FakePartners : public CachePartnerSink {
public:
  void SendDeleteChunk(const ChunkKey& key) override { deleted.push_back(key); }
  void SendHaveChunk(const ChunkKey& key) override { have.push_back(key); }
  uint32_t PartnerLinkCount() override { return 3; }
  std::vector<ChunkKey> deleted;
  std::vector<ChunkKey> have;
};

class CacheManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Settings settings;
    settings.cache_dir = dir_.path();
    settings.cache_limit = CacheManager::kDefaultLimit;
    // Whatever else fills this machine's disk, these tests have room.
    settings.cache_reserve = 1;
    Settings::SetForTesting(settings);
    app_.InitIdentity(registry_.path(), {});
  }
  void TearDown() override {
    DropCache();
    Settings::SetForTesting(Settings());
  }

  void SetLimit(uint64_t limit) {
    Settings settings = Settings::Get();
    settings.cache_limit = limit;
    Settings::SetForTesting(settings);
  }

  // The cache of the test, made on first use (with the test's channel table)
  // and closed by DropCache.
  CacheManager* Cache() {
    if (cache_ == nullptr)
      cache_ = std::make_unique<CacheManager>(&app_, &urls_, Settings::Get(), &meter_);
    return cache_.get();
  }
  void DropCache() { cache_.reset(); }

  CacheManager* Start() {
    CacheManager* cache = Cache();
    EXPECT_TRUE(cache->Open());
    cache->SetTrackerSink(&tracker_);
    cache->SetPartnerSink(&partners_);
    return cache;
  }
  void Restart() {
    DropCache(); // closes
    Start();
  }

  bool Push(const ChunkKey& key, const std::vector<uint8_t>& bytes, int code = 0) {
    return Cache()->PushChunk(Chunk{key, bytes.data(), static_cast<uint32_t>(bytes.size())}, code);
  }
  std::vector<uint8_t> Get(const ChunkKey& key) {
    auto chunk = Cache()->GetChunk(key);
    if (!chunk)
      return {};
    return {chunk->data, chunk->data + chunk->length};
  }
  void Heartbeat() {
    Message heartbeat;
    heartbeat.message_id = CacheManager::kMsgHeartbeat;
    Cache()->OnMessage(&heartbeat);
  }
  std::vector<FileId> StoredLru() {
    auto bytes = Cache()->store()->GetSetting(kLruListSetting);
    return bytes ? DecodeLruList(*bytes) : std::vector<FileId>{};
  }

  test::TempDir dir_;
  test::TempDir registry_;
  CVodApp app_;
  CChannelURLTable urls_{&app_};
  TrafficMeter meter_;
  std::unique_ptr<CacheManager> cache_;
  FakeTracker tracker_;
  FakePartners partners_;
};

TEST_F(CacheManagerTest, PushedChunksReadBackAfterCloseAndNewInit) {
  Thread thread;
  CacheManager* cache = Cache();
  EXPECT_TRUE(cache->Init(&thread));
  EXPECT_FALSE(cache->Init(&thread));
  EXPECT_TRUE(thread.HasPending(cache, CacheManager::kMsgHeartbeat));
  EXPECT_TRUE(thread.HasPending(cache, CacheManager::kMsgReport));
  const FileId f = Id(1);
  ASSERT_TRUE(Push({f, 0}, Meta(5, 300)));
  ASSERT_TRUE(Push({f, 3}, Data({f, 3}, 102400)));
  ASSERT_TRUE(Push({f, 4}, Data({f, 4}, 777)));
  cache->Close();
  EXPECT_FALSE(thread.HasPending(cache, CacheManager::kMsgReport));
  DropCache();

  cache = Cache();
  EXPECT_TRUE(cache->Init(nullptr));
  const CacheFile* file = cache->FindFile(f);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->chunk_count(), 5u);
  EXPECT_EQ(file->held_count(), 3u); // the last push of each kind included
  EXPECT_EQ(cache->total_bytes(), 300u + 102400u + 777u);
  EXPECT_EQ(Get({f, 0}), Meta(5, 300));
  EXPECT_EQ(Get({f, 3}), Data({f, 3}, 102400));
  EXPECT_EQ(Get({f, 4}), Data({f, 4}, 777));
}

TEST_F(CacheManagerTest, MetaChunkSetsTheCountAndGuardsIndices) {
  CacheManager* cache = Start();
  const FileId f = Id(1);
  // 250000 bytes: three data chunks, the last one 45200 bytes.
  const uint32_t count = 250000 / kHttpChunkSize + 1 + 1;
  ASSERT_EQ(count, 4u);
  EXPECT_FALSE(Push({f, 1}, Data({f, 1}, 100))); // no meta yet
  EXPECT_EQ(cache->FindFile(f), nullptr);
  EXPECT_FALSE(Push({f, 0}, Meta(0)));
  EXPECT_FALSE(Push({f, 0}, Meta(kMaxChunkCount + 1)));
  EXPECT_FALSE(Push({f, 0}, {0, 0, 4}));
  ASSERT_TRUE(Push({f, 0}, Meta(count)));
  EXPECT_TRUE(Push({f, 3}, Data({f, 3}, 45200)));
  EXPECT_FALSE(Push({f, 4}, Data({f, 4}, 10))); // past the count
  EXPECT_FALSE(Push({f, kCrcChunk}, Data({f, 1}, 10)));
  CacheFile* file = cache->FindFile(f);
  EXPECT_EQ(file->State(3), kChunkHeld);
  EXPECT_EQ(file->Size(3), 45200u);
  // A later meta with another count resizes the file.
  ASSERT_TRUE(Push({f, 0}, Meta(2)));
  EXPECT_EQ(file->chunk_count(), 2u);
  EXPECT_EQ(cache->total_bytes(), 32u);
}

TEST_F(CacheManagerTest, ReplacingAHeldChunkAdjustsTheTotal) {
  CacheManager* cache = Start();
  const FileId f = Id(1);
  ASSERT_TRUE(Push({f, 0}, Meta(3, 100)));
  ASSERT_TRUE(Push({f, 1}, Data({f, 1}, 1000)));
  ASSERT_TRUE(Push({f, 1}, Data({f, 2}, 400)));
  EXPECT_EQ(cache->total_bytes(), 500u);
  EXPECT_EQ(Get({f, 1}), Data({f, 2}, 400));
  EXPECT_EQ(cache->FindFile(f)->held_count(), 2u);
}

TEST_F(CacheManagerTest, WatchersHearOfEveryStoredChunk) {
  CacheManager* cache = Start();
  const FileId f = Id(1);
  CacheFile* file = cache->OpenFile(f, "course/a.flv", 3);
  FakeSession a(f), b(f);
  file->AddWatcher(&a);
  file->AddWatcher(&b);
  ASSERT_TRUE(Push({f, 0}, Meta(3)));
  ASSERT_TRUE(Push({f, 2}, Data({f, 2}, 10), 0));
  file->RemoveWatcher(&b);
  cache->NotifyChunkArrived(f, 2);
  EXPECT_EQ(a.metas, 1);
  EXPECT_EQ(a.codes, (std::vector<int>{0, 2}));
  EXPECT_EQ(b.metas, 1);
  EXPECT_EQ(b.codes, (std::vector<int>{0}));
}

// Stored data chunks count where they came from, before the watchers hear of
// them (what a watcher plays then is not from the cache); refused ones and
// the meta chunk count nowhere.
// Each stored chunk counts into its source; a data chunk stored from the
// origin is announced to the partners at once (a partner's chunk is
// announced by the links, the meta and what is refused never).
TEST_F(CacheManagerTest, StoredChunksCountIntoTheirSourceAndOriginOnesAreAnnounced) {
  CacheManager* cache = Start();
  CTrafficStats stats;
  cache->SetStats(&stats);
  const FileId f = Id(1);
  struct Counting : FakeSession {
    Counting(const FileId& f, CTrafficStats* s) : FakeSession(f), stats(s) {}
    void OnChunkArrived(int code) override {
      FakeSession::OnChunkArrived(code);
      stats->OnChunkPlayed({GetFileId(), playing}, 10, 0);
    }
    CTrafficStats* stats;
    ChunkIndex playing = 0;
  } watcher(f, &stats);
  cache->OpenFile(f, "a.flv", 3)->AddWatcher(&watcher);
  ASSERT_TRUE(Push({f, 0}, Meta(4, 300)));
  watcher.playing = 1;
  ASSERT_TRUE(Push({f, 1}, Data({f, 1}, 1000)));
  watcher.playing = 2;
  const std::vector<uint8_t> two = Data({f, 2}, 10);
  ASSERT_TRUE(cache->PushChunk({{f, 2}, two.data(), 10}, 0, ChunkSource::kPartner));
  EXPECT_FALSE(Push({f, 9}, Data({f, 9}, 77))); // past the count
  const TrafficSnapshot s = stats.Snapshot();
  EXPECT_EQ(s.totals.origin_bytes, 1000u);
  EXPECT_EQ(s.totals.partner_bytes, 10u);
  EXPECT_EQ(s.totals.cache_bytes, 0u);
  EXPECT_EQ(partners_.have, (std::vector<ChunkKey>{{f, 1}}));
  cache->FindFile(f)->RemoveWatcher(&watcher);
  cache->SetStats(nullptr);
}

// A limit far beyond the disk is held to the folder's free space less the
// reserve (the figures from statvfs, as the cache sees them).
constexpr uint64_t kFreeSpaceDrift = 64000000;

TEST_F(CacheManagerTest, ALargerLimitIsHeldToTheFreeSpace) {
  const uint64_t wanted = 1000 * CacheManager::kDefaultLimit;
  SetLimit(wanted);
  CacheManager* cache = Start();
  const std::optional<FolderSpace> space = CacheFolder::Space(dir_.path());
  ASSERT_TRUE(space.has_value());
  const uint64_t reserve = Settings::Get().cache_reserve != 0
                               ? Settings::Get().cache_reserve
                               : CacheFolder::DefaultReserve(space->total_bytes);
  if (space->free_bytes < reserve + 2 * kFreeSpaceDrift)
    GTEST_SKIP() << "the test folder's file system has too little free space";
  const uint64_t room = space->free_bytes - reserve;
  if (room <= CacheManager::kDefaultLimit + 2 * kFreeSpaceDrift)
    GTEST_SKIP() << "the test folder's file system has too little free space";
  EXPECT_LT(cache->limit(), wanted);
  EXPECT_GT(cache->limit(), CacheManager::kDefaultLimit);
  // Free space moves as others write: compare within a margin.
  EXPECT_NEAR(static_cast<double>(cache->limit()), static_cast<double>(room),
              static_cast<double>(kFreeSpaceDrift));
}

TEST(CacheLimitTest, ASettingRaisesTheLimitOnlyWithinTheFreeSpace) {
  constexpr uint64_t kDefault = CacheManager::kDefaultLimit;
  struct Case {
    uint64_t wanted, free_bytes, cached, limit;
  };
  const Case cases[] = {
      {0, 0, 0, kDefault},                                  // unset
      {1000000, 0, 0, 1000000},                             // lower: as it is
      {5 * kDefault, 10 * kDefault, 0, 5 * kDefault},       // room enough
      {5 * kDefault, 2 * kDefault, kDefault, 3 * kDefault}, // free + what is cached
      {5 * kDefault, 1000, 0, kDefault},                    // never below the default
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},     // no overflow
  };
  for (const Case& c : cases)
    EXPECT_EQ(CacheManager::ChooseLimit(c.wanted, c.free_bytes, c.cached), c.limit)
        << c.wanted << " " << c.free_bytes << " " << c.cached;
}

TEST_F(CacheManagerTest, OpenFileAnnouncesAndPersists) {
  CacheManager* cache = Start();
  tracker_.sent.clear();
  const FileId f = Id(7);
  CacheFile* file = cache->OpenFile(f, "course/a.flv", 0x0102);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(tracker_.Types(), (std::vector<uint8_t>{TRK_FILE_ADD}));
  // FileId, identity, a 20-byte address record, 84, the path, the channel, 1.
  const std::vector<uint8_t>& add = tracker_.sent[0].payload;
  ASSERT_EQ(add.size(), 16u + 16 + 20 + 1 + 13 + 4 + 1);
  EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), add.begin()));
  const PeerId peer = app_.peer_id_bytes();
  EXPECT_TRUE(std::equal(peer.begin(), peer.end(), add.begin() + 16));
  EXPECT_EQ(add[52], 84);
  EXPECT_EQ(std::string(add.begin() + 53, add.begin() + 66), std::string("course/a.flv\0", 13));
  EXPECT_EQ(LoadLE32(add.data() + 66), 0x0102u);
  EXPECT_EQ(add[70], 1);
  EXPECT_EQ(StoredLru(), std::vector<FileId>{f});
  auto info = DecodeFileInfo(cache->store()->GetNamed(AsText(f.bytes)).value_or(""));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, "course/a.flv");
  EXPECT_EQ(info->channel_id, 0x0102u);

  // Known, unwatched, with a path: announced again. Watched: not.
  cache->OpenFile(Id(8), "", 0);
  cache->OpenFile(f, "course/a.flv", 0x0102);
  FakeSession s(f);
  file->AddWatcher(&s);
  cache->OpenFile(f, "course/a.flv", 0x0102);
  cache->OpenFile(f, "", 0);
  EXPECT_EQ(tracker_.Types(), (std::vector<uint8_t>{TRK_FILE_ADD, TRK_FILE_ADD, TRK_FILE_ADD}));
  Heartbeat();
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{Id(8), f}));
  Restart();
  EXPECT_EQ(Cache()->FindFile(f), nullptr); // no chunk table: not kept
}

TEST_F(CacheManagerTest, FileInfoComesFromTheChannelTableAndSurvives) {
  const FileId f = Id(9);
  ASSERT_NE(urls_.Update(f, "12|course/b.mp4|127.0.0.1|80|127.0.0.1|9000"), nullptr);
  Start();
  ASSERT_TRUE(Push({f, 0}, Meta(2)));
  EXPECT_EQ(Cache()->FindFile(f)->path(), "course/b.mp4");
  Restart();
  const CacheFile* file = Cache()->FindFile(f);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), "course/b.mp4");
  EXPECT_EQ(file->channel_id(), 12u);
}

// Reads move the file in memory at once (eviction follows that order) and
// in the store at the next heartbeat or close, never in the read itself.
TEST_F(CacheManagerTest, GetChunkMovesTheFileEvenWhenTheReadFails) {
  CacheManager* cache = Start();
  ASSERT_TRUE(Push({Id(1), 0}, Meta(9)));
  ASSERT_TRUE(Push({Id(2), 0}, Meta(9)));
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{Id(1), Id(2)}));
  EXPECT_FALSE(cache->GetChunk({Id(1), 5}));
  EXPECT_EQ(cache->catalogue().lru(), (std::vector<FileId>{Id(2), Id(1)}));
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{Id(1), Id(2)}));
  Heartbeat();
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{Id(2), Id(1)}));
  EXPECT_FALSE(cache->GetChunk({Id(3), 0}));
  EXPECT_TRUE(cache->GetChunk({Id(2), 0}));
  EXPECT_EQ(cache->catalogue().lru(), (std::vector<FileId>{Id(1), Id(2)}));
  // A close stores the order a read left.
  Restart();
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{Id(1), Id(2)}));
  EXPECT_EQ(Cache()->catalogue().lru(), (std::vector<FileId>{Id(1), Id(2)}));
}

TEST_F(CacheManagerTest, EvictionFollowsReadsNotYetStored) {
  SetLimit(3000);
  CacheManager* cache = Start();
  ASSERT_TRUE(Push({Id(1), 0}, Meta(3, 1000)));
  ASSERT_TRUE(Push({Id(2), 0}, Meta(3, 1000)));
  // File 1 is read (most recently used now); file 2 is the older one.
  ASSERT_TRUE(cache->GetChunk({Id(1), 0}));
  ASSERT_TRUE(Push({Id(3), 0}, Meta(3, 1000)));
  EXPECT_NE(cache->FindFile(Id(1)), nullptr);
  EXPECT_EQ(cache->FindFile(Id(2)), nullptr);
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{Id(1), Id(3)}));
}

TEST_F(CacheManagerTest, DeletingTheLastChunkRemovesTheFile) {
  CacheManager* cache = Start();
  const FileId f = Id(4);
  ASSERT_TRUE(Push({f, 0}, Meta(3)));
  ASSERT_TRUE(Push({f, 1}, Data({f, 1}, 50)));
  FakeSession s(f);
  CacheFile* held = cache->FindFile(f);
  held->AddWatcher(&s);
  tracker_.sent.clear();
  EXPECT_TRUE(cache->DeleteChunk({f, 1}));
  EXPECT_EQ(cache->FindFile(f)->held_count(), 1u);
  EXPECT_TRUE(cache->DeleteChunk({f, 2}));      // not held
  EXPECT_TRUE(cache->DeleteChunk({Id(99), 0})); // unknown file
  EXPECT_TRUE(cache->DeleteChunk({f, 0}));
  EXPECT_EQ(cache->FindFile(f), nullptr);
  EXPECT_EQ(s.closes, 1);
  ASSERT_EQ(tracker_.Types(), (std::vector<uint8_t>{TRK_FILE_REMOVE}));
  EXPECT_EQ(tracker_.sent[0].payload.size(), 16u); // the file id alone
  EXPECT_FALSE(cache->store()->GetChunkRecords(f));
  EXPECT_EQ(cache->total_bytes(), 0u);
  // The entry outlives the removal while the session still holds it.
  EXPECT_EQ(cache->retired_count(), 1u);
  Message heartbeat;
  heartbeat.message_id = CacheManager::kMsgHeartbeat;
  cache->OnMessage(&heartbeat);
  EXPECT_EQ(cache->retired_count(), 1u);
  held->RemoveWatcher(&s); // what the session's destructor does
  cache->OnMessage(&heartbeat);
  EXPECT_EQ(cache->retired_count(), 0u);
}

TEST_F(CacheManagerTest, EvictionTakesLeastRecentlyUsedFirstFromItsCursor) {
  SetLimit(6000);
  CacheManager* cache = Start();
  const FileId w = Id(9), a = Id(1), b = Id(2), c = Id(3);
  // The least recently used file is played: it is never evicted.
  ASSERT_TRUE(Push({w, 0}, Meta(1, 1000)));
  FakeSession watcher(w);
  cache->FindFile(w)->AddWatcher(&watcher);
  ASSERT_TRUE(Push({a, 0}, Meta(3, 1000)));
  ASSERT_TRUE(Push({a, 1}, Data({a, 1}, 1000)));
  ASSERT_TRUE(Push({a, 2}, Data({a, 2}, 1000)));
  ASSERT_TRUE(Push({b, 0}, Meta(3, 1000)));
  EXPECT_TRUE(partners_.deleted.empty());
  // 6000 bytes: a's first chunk goes, then the total is below the limit.
  ASSERT_TRUE(Push({b, 1}, Data({b, 1}, 1000)));
  EXPECT_EQ(partners_.deleted, (std::vector<ChunkKey>{{a, 0}}));
  EXPECT_EQ(cache->total_bytes(), 5000u);
  EXPECT_EQ(cache->FindFile(a)->evict_cursor(), 1u);
  // The next eviction starts where this one stopped.
  ASSERT_TRUE(Push({b, 2}, Data({b, 2}, 1000)));
  EXPECT_EQ(partners_.deleted.back(), (ChunkKey{a, 1}));
  EXPECT_EQ(cache->FindFile(a)->evict_cursor(), 2u);
  tracker_.sent.clear();
  // a's last chunk goes: a is removed and the tracker told.
  ASSERT_TRUE(Push({c, 0}, Meta(2, 1000)));
  EXPECT_EQ(partners_.deleted.back(), (ChunkKey{a, 2}));
  EXPECT_EQ(cache->FindFile(a), nullptr);
  ASSERT_EQ(tracker_.Types(), (std::vector<uint8_t>{TRK_FILE_REMOVE}));
  const PeerId peer = app_.peer_id_bytes();
  ASSERT_EQ(tracker_.sent[0].payload.size(), 32u); // file id and our identity
  EXPECT_TRUE(std::equal(peer.begin(), peer.end(), tracker_.sent[0].payload.begin() + 16));
  EXPECT_EQ(cache->total_bytes(), 5000u);
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{w, b, c}));
  EXPECT_FALSE(cache->store()->GetChunkRecords(a));
  EXPECT_FALSE(cache->store()->LoadChunk({a, 2}));
  Message heartbeat;
  heartbeat.message_id = CacheManager::kMsgHeartbeat;
  cache->OnMessage(&heartbeat);
  EXPECT_EQ(cache->retired_count(), 0u);

  // Without partner groups eviction goes on all the same, past the played
  // file again.
  cache->SetPartnerSink(nullptr);
  ASSERT_TRUE(Push({c, 1}, Data({c, 1}, 1000)));
  EXPECT_EQ(cache->total_bytes(), 5000u);
  EXPECT_FALSE(cache->FindFile(b)->IsHeld(0));
  EXPECT_TRUE(cache->FindFile(w)->IsHeld(0));
  EXPECT_EQ(watcher.closes, 0);
  cache->FindFile(w)->RemoveWatcher(&watcher);
  Restart();
  EXPECT_EQ(Cache()->total_bytes(), 5000u);
  EXPECT_EQ(Cache()->FindFile(a), nullptr);
}

TEST_F(CacheManagerTest, OnlyPlayedFilesLeftMeansTheLimitWaits) {
  SetLimit(3000);
  CacheManager* cache = Start();
  const FileId a = Id(1);
  FakeSession watcher(a);
  cache->OpenFile(a, "", 0)->AddWatcher(&watcher);
  ASSERT_TRUE(Push({a, 0}, Meta(5, 1000)));
  for (ChunkIndex i = 1; i < 5; ++i)
    ASSERT_TRUE(Push({a, i}, Data({a, i}, 1000)));
  // Nothing may go while the file plays; the limit applies once it ends.
  EXPECT_EQ(cache->total_bytes(), 5000u);
  EXPECT_EQ(cache->FindFile(a)->held_count(), 5u);
  cache->FindFile(a)->RemoveWatcher(&watcher);
  ASSERT_TRUE(Push({a, 4}, Data({a, 4}, 1000)));
  EXPECT_LT(cache->total_bytes(), 3000u);
}

TEST_F(CacheManagerTest, ReportsAFullListEverySixtiethTimeAndRetriesAFailedOne) {
  CacheManager* cache = Start(); // Open reported once already (nothing cached)
  EXPECT_EQ(cache->report_counter(), 1u);
  for (uint8_t i = 101; i <= 125; ++i)
    ASSERT_TRUE(Push({Id(i), 0}, Meta(2)));
  FakeSession s(Id(102));
  cache->FindFile(Id(102))->AddWatcher(&s);
  cache->ResetReportCounter(); // as the tracker client does on TRK_ADDRESS
  tracker_.sent.clear();
  meter_.CountReceived(20000);
  meter_.CountSent(10000);
  cache->Report(true);
  // 25 files: messages of 10, 10 and 5; the deltas only in the last.
  ASSERT_EQ(tracker_.Types(), (std::vector<uint8_t>{TRK_FILE_LIST, TRK_FILE_LIST, TRK_FILE_LIST}));
  const size_t head = 16 + 20 + 4 + 4 + 1 + 4;
  const size_t entry = 16 + 1 + 4 + 1; // empty path
  EXPECT_EQ(tracker_.sent[0].payload.size(), head + 10 * entry);
  EXPECT_EQ(tracker_.sent[2].payload.size(), head + 5 * entry + 8);
  const std::vector<uint8_t>& first = tracker_.sent[0].payload;
  EXPECT_EQ(LoadLE32(first.data() + 36), 3000u); // (20000 + 10000) / 10 s
  EXPECT_EQ(LoadLE32(first.data() + 40), 3u);    // partner links
  EXPECT_EQ(first[44], 84);
  EXPECT_EQ(LoadLE32(first.data() + 45), 10u);
  EXPECT_EQ(first[head + entry + 16 + 1 + 4], 1); // Id(102) is in use
  EXPECT_EQ(first[head + 16 + 1 + 4], 0);
  const std::vector<uint8_t>& last = tracker_.sent[2].payload;
  EXPECT_EQ(LoadLE32(last.data() + last.size() - 8), 20000u);
  EXPECT_EQ(LoadLE32(last.data() + last.size() - 4), 10000u);

  tracker_.sent.clear();
  for (int i = 1; i < 60; ++i)
    cache->Report(true);
  ASSERT_EQ(tracker_.sent.size(), 59u);
  EXPECT_EQ(tracker_.sent[0].type, TRK_STATUS);
  EXPECT_EQ(tracker_.sent[0].payload.size(), 16u + 20 + 4 + 4 + 1 + 4 + 4);
  EXPECT_EQ(tracker_.sent[58].type, TRK_STATUS);
  tracker_.sent.clear();
  tracker_.accept = false;
  cache->Report(true); // the 61st is full but cannot go out...
  EXPECT_EQ(tracker_.Types(), (std::vector<uint8_t>{TRK_FILE_LIST}));
  tracker_.accept = true;
  cache->Report(true); // ...so the next one is full again
  EXPECT_EQ(tracker_.sent.size(), 4u);
  EXPECT_EQ(tracker_.sent.back().type, TRK_FILE_LIST);
  tracker_.sent.clear();
  cache->Close();
  ASSERT_EQ(tracker_.Types(), (std::vector<uint8_t>{TRK_LEAVE}));
  const PeerId peer = app_.peer_id_bytes();
  EXPECT_EQ(tracker_.sent[0].payload, std::vector<uint8_t>(peer.begin(), peer.end()));
}

TEST_F(CacheManagerTest, AppendBitmapWritesTheBufferMap) {
  CacheManager* cache = Start();
  const FileId f = Id(1);
  ASSERT_TRUE(Push({f, 0}, Meta(9)));
  ASSERT_TRUE(Push({f, 8}, Data({f, 8}, 5)));
  ASSERT_TRUE(Push({Id(2), 0}, Meta(1)));
  PacketPtr packet = CreatePacket(kProtoPeer, PEER_BUFFER_MAP);
  EXPECT_FALSE(cache->AppendBitmap(Id(3), packet.get()));
  EXPECT_EQ(packet->length(), 0u);
  ASSERT_TRUE(cache->AppendBitmap(f, packet.get()));
  EXPECT_EQ(std::vector<uint8_t>(packet->payload().begin(), packet->payload().end()),
            (std::vector<uint8_t>{9, 0, 0, 0, 0x80, 0x80}));
  Heartbeat();
  EXPECT_EQ(StoredLru(), (std::vector<FileId>{Id(2), f}));
}

TEST_F(CacheManagerTest, ALockedFolderLeavesTheEngineWithoutACache) {
  CacheStore other;
  ASSERT_TRUE(CacheFolder::Create(dir_.path() + "/.zqcache"));
  ASSERT_TRUE(other.Open(dir_.path() + "/.zqcache"));
  CacheManager* cache = Cache();
  EXPECT_FALSE(cache->Init(nullptr));
  EXPECT_FALSE(cache->is_open());
  const FileId f = Id(1);
  EXPECT_NE(cache->OpenFile(f, "course/a.flv", 1), nullptr);
  EXPECT_FALSE(Push({f, 0}, Meta(2)));
  EXPECT_EQ(cache->FindFile(f)->held_count(), 0u);
  EXPECT_FALSE(cache->GetChunk({f, 0}));
}

TEST_F(CacheManagerTest, AnUnusableFolderPassesChunksThroughAndIsOpenedAgainWhenQuiet) {
  // The folder's parent is a plain file: nothing can be created under it.
  const std::string parent = dir_.path() + "/parent";
  { std::ofstream(parent) << "x"; }
  Settings settings = Settings::Get();
  settings.cache_dir = parent;
  Settings::SetForTesting(settings);
  test::LogCapture log(LS_WARNING);
  CacheManager* cache = Cache();
  EXPECT_FALSE(cache->Open());
  EXPECT_EQ(cache->store_state(), CacheManager::StoreState::kCacheless);
  EXPECT_NE(cache->store_problem().find(parent), std::string::npos) << cache->store_problem();

  // The player still gets the meta and the chunks, from memory.
  const FileId f = Id(1);
  FakeSession s(f);
  cache->OpenFile(f, "course/a.flv", 1)->AddWatcher(&s);
  const std::vector<uint8_t> meta = Meta(3, 40);
  const std::vector<uint8_t> one = Data({f, 1}, 5000);
  EXPECT_FALSE(Push({f, 0}, meta));
  EXPECT_FALSE(Push({f, 1}, one));
  ASSERT_EQ(s.unstored.size(), 2u);
  EXPECT_EQ(s.unstored[0], std::make_pair(ChunkIndex{0}, meta));
  EXPECT_EQ(s.unstored[1], std::make_pair(ChunkIndex{1}, one));
  EXPECT_EQ(cache->FindFile(f)->chunk_count(), 3u);
  EXPECT_EQ(cache->FindFile(f)->held_count(), 0u);

  // The folder becomes usable; it is opened again only once nobody plays.
  std::filesystem::remove(parent);
  std::filesystem::create_directories(parent);
  cache->set_reopen_interval_for_testing(0);
  EXPECT_FALSE(cache->ReopenIfQuiet());
  cache->FindFile(f)->RemoveWatcher(&s);
  EXPECT_TRUE(cache->ReopenIfQuiet());
  EXPECT_EQ(cache->store_state(), CacheManager::StoreState::kOpen);
  EXPECT_EQ(cache->store_problem(), "");
  ASSERT_TRUE(Push({f, 0}, meta));
  EXPECT_EQ(Get({f, 0}), meta);
  // Said once, however often it is tried.
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_TRUE(log.Has("cache unavailable")) << log.text();
}

TEST_F(CacheManagerTest, NoRoomHandsTheChunkToItsWatchersAndStoresNothing) {
  Settings settings = Settings::Get();
  settings.cache_reserve = ~uint64_t{0} / 2; // more than any disk has
  Settings::SetForTesting(settings);
  CacheManager* cache = Start();
  EXPECT_EQ(cache->store_state(), CacheManager::StoreState::kOpen);
  const FileId f = Id(1);
  FakeSession s(f);
  cache->OpenFile(f, "", 0)->AddWatcher(&s);
  EXPECT_FALSE(Push({f, 0}, Meta(2, 40)));
  EXPECT_FALSE(Push({f, 1}, Data({f, 1}, 3000)));
  EXPECT_EQ(s.unstored.size(), 2u);
  EXPECT_EQ(s.metas, 0);
  EXPECT_TRUE(s.codes.empty());
  EXPECT_EQ(cache->total_bytes(), 0u);
  // A full disk is no broken store.
  EXPECT_EQ(cache->store_state(), CacheManager::StoreState::kOpen);
  cache->FindFile(f)->RemoveWatcher(&s);
  Restart();
  EXPECT_EQ(Cache()->FindFile(f), nullptr); // no chunk table was written
  EXPECT_EQ(Cache()->total_bytes(), 0u);
}

TEST_F(CacheManagerTest, HeldChunksWithoutBytesAreRepairedAtOpen) {
  CacheManager* cache = Start();
  const FileId f = Id(1);
  ASSERT_TRUE(Push({f, 0}, Meta(4, 40)));
  for (ChunkIndex i = 1; i < 4; ++i)
    ASSERT_TRUE(Push({f, i}, Data({f, i}, 2000)));
  const std::string held_records = cache->FindFile(f)->EncodeRecords();
  DropCache();
  {
    // What an interrupted write could leave: a table that counts chunk 2
    // without its bytes, and bytes of chunk 3 that the table does not count.
    std::vector<ChunkRecord> records = *DecodeChunkRecords(held_records);
    records[3] = ChunkRecord{kChunkAbsent, 0, 0};
    CacheStore store;
    ASSERT_TRUE(store.Open(dir_.path() + "/.zqcache"));
    ASSERT_TRUE(store.DeleteChunkData({f, 2}, EncodeChunkRecords(records)));
  }
  test::LogCapture log(LS_WARNING);
  cache = Start();
  const CacheFile* file = cache->FindFile(f);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->held_count(), 2u);
  EXPECT_FALSE(file->IsHeld(2));
  EXPECT_EQ(cache->total_bytes(), 40u + 2000u);
  EXPECT_EQ(Get({f, 1}), Data({f, 1}, 2000));
  std::vector<ChunkKey> stored;
  cache->store()->ScanChunkKeys([&](const ChunkKey& key) { stored.push_back(key); });
  EXPECT_EQ(stored, (std::vector<ChunkKey>{{f, 0}, {f, 1}}));
  EXPECT_TRUE(log.Has("1 chunks recorded without their bytes, 1 stored chunks")) << log.text();
  // The repair is stored: the next open finds nothing to mend.
  log.Take();
  Restart();
  EXPECT_EQ(Cache()->FindFile(f)->held_count(), 2u);
  EXPECT_FALSE(log.Has("cache repaired")) << log.text();
}

TEST_F(CacheManagerTest, TrackerAddressAndDomainAnswersLiveInTheSameStore) {
  std::string host;
  uint16_t port = 0;
  CVodApp* app = &app_;
  app->SetTrackerAddressSink([&](const std::string& h, uint16_t p) {
    host = h;
    port = p;
  });
  Start();
  app->SaveTrackerAddress("tracker.example.net", 8000);
  app->SaveDomainIps("video.example.net", {0x0A000001, 0xC0A80102});
  Restart(); // Open loads the tracker address again
  EXPECT_EQ(host, "tracker.example.net");
  EXPECT_EQ(port, 8000);
  std::vector<uint32_t> ips;
  EXPECT_TRUE(app->LoadDomainIps("video.example.net", &ips));
  EXPECT_EQ(ips, (std::vector<uint32_t>{0x0A000001, 0xC0A80102}));
  EXPECT_FALSE(app->LoadDomainIps("other.example.net", &ips));
  // The records do not disturb the catalogue.
  EXPECT_EQ(Cache()->catalogue().size(), 0u);
  DropCache();
  EXPECT_FALSE(app->LoadDomainIps("video.example.net", &ips)); // store unregistered
  app->SetTrackerAddressSink(nullptr);
}

} // namespace
} // namespace vod
