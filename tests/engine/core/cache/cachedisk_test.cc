// The cache on a small file system of its own (a tmpfs the test mounts, as
// root): a full disk makes room by evicting files nobody plays and passes the
// rest through, and writes that fail with ENOSPC never leave the catalogue
// counting a chunk the store does not have.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/settings.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/cache/cachestore.h"
#include "engine/core/session/session.h"
#include "tests/engine/core/cache/crashpattern.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratchmount.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

constexpr uint32_t kChunk = 102400;

FileId Id(uint8_t seed) {
  FileId id;
  id.bytes.fill(seed);
  return id;
}

std::vector<uint8_t> Meta(uint32_t count) {
  std::vector<uint8_t> bytes(40, 0);
  StoreBE32(bytes.data(), count);
  return bytes;
}

// A whole chunk whose bytes follow from its key.
std::vector<uint8_t> Data(const ChunkKey& key) {
  std::vector<uint8_t> bytes(kChunk);
  const uint32_t h = test::Mix(key);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>((h >> (i % 24)) + i * 31);
  return bytes;
}

class Player : public CSession {
public:
  explicit Player(FileId id) : id_(id) {}
  void OnTimer() override {}
  void Pump() override {}
  void OnMetaReady() override {}
  void OnChunkArrived(int) override {}
  FileId GetFileId() const override { return id_; }
  ChunkPick PickChunkForPartner(CPartnerLink*) override { return {}; }
  void Close() override { ++closes; }
  void OnChunkUnstored(const Chunk& chunk) override { unstored.insert(chunk.key.index); }
  std::set<ChunkIndex> unstored;
  int closes = 0;

private:
  FileId id_;
};

class CacheDiskTest : public ::testing::Test {
protected:
  void Mount(uint64_t bytes, uint64_t reserve) {
    std::string why;
    fs_ = test::ScratchMount::Tmpfs(dir_.path() + "/.zqcache", bytes, &why);
    if (!fs_)
      GTEST_SKIP() << why;
    Settings settings;
    settings.cache_dir = dir_.path();
    settings.cache_reserve = reserve;
    Settings::SetForTesting(settings);
    app_.InitIdentity(registry_.path(), {});
  }
  // The cache of the test, made on first use and closed by DropCache.
  CacheManager* Cache() {
    if (cache_ == nullptr)
      cache_ = std::make_unique<CacheManager>(&app_, nullptr, Settings::Get(), &meter_);
    return cache_.get();
  }
  void DropCache() { cache_.reset(); }

  void TearDown() override {
    DropCache();
    Settings::SetForTesting(Settings());
  }
  bool Push(const ChunkKey& key, const std::vector<uint8_t>& bytes) {
    return Cache()->PushChunk(Chunk{key, bytes.data(), static_cast<uint32_t>(bytes.size())}, 0);
  }
  // Every held chunk reads back as pushed, and the store holds no bytes the
  // catalogue does not count.
  void ExpectCatalogueAgreesWithStore(const std::map<ChunkKey, std::vector<uint8_t>>& pushed) {
    CacheManager* cache = Cache();
    std::set<ChunkKey> held;
    for (const auto& [id, file] : cache->catalogue().files()) {
      for (ChunkIndex i = 0; i < file->chunk_count(); ++i) {
        if (!file->IsHeld(i))
          continue;
        held.insert({id, i});
        const auto chunk = cache->GetChunk({id, i});
        ASSERT_TRUE(chunk) << id.ToHex() << " chunk " << i;
        const auto it = pushed.find({id, i});
        ASSERT_NE(it, pushed.end()) << id.ToHex() << " chunk " << i;
        EXPECT_TRUE(std::vector<uint8_t>(chunk->data, chunk->data + chunk->length) == it->second)
            << id.ToHex() << " chunk " << i;
        EXPECT_EQ(file->Size(i), it->second.size());
      }
    }
    std::set<ChunkKey> stored;
    ASSERT_TRUE(cache->store()->ScanChunkKeys([&](const ChunkKey& key) { stored.insert(key); }));
    EXPECT_EQ(stored, held);
  }

  test::TempDir dir_;
  test::TempDir registry_;
  CVodApp app_;
  TrafficMeter meter_;
  std::unique_ptr<CacheManager> cache_;
  std::unique_ptr<test::ScratchMount> fs_;
};

TEST_F(CacheDiskTest, AFullDiskEvictsFilesNobodyPlaysAndPassesTheRestThrough) {
  Mount(12 << 20, 0); // the reserve by the rule: 5 % of 12 MiB
  CacheManager* cache = Cache();
  ASSERT_TRUE(cache->Open());
  std::map<ChunkKey, std::vector<uint8_t>> pushed;
  const auto push_file = [&](const FileId& id, uint32_t chunks) {
    pushed[{id, 0}] = Meta(chunks + 1);
    ASSERT_TRUE(Push({id, 0}, pushed[{id, 0}]));
    for (ChunkIndex i = 1; i <= chunks; ++i) {
      pushed[{id, i}] = Data({id, i});
      ASSERT_TRUE(Push({id, i}, pushed[{id, i}])) << "chunk " << i;
    }
  };
  const FileId old = Id(1), newer = Id(2), played = Id(3);
  push_file(old, 20);
  push_file(newer, 20);

  // A lecture larger than the whole disk, played from its start.
  test::LogCapture log(LS_WARNING);
  Player player(played);
  cache->OpenFile(played, "", 0)->AddWatcher(&player);
  constexpr uint32_t kPlayed = 150;
  pushed[{played, 0}] = Meta(kPlayed + 1);
  ASSERT_TRUE(Push({played, 0}, pushed[{played, 0}]));
  std::set<ChunkIndex> stored;
  std::optional<bool> newer_left_when_old_went;
  for (ChunkIndex i = 1; i <= kPlayed; ++i) {
    pushed[{played, i}] = Data({played, i});
    if (Push({played, i}, pushed[{played, i}]))
      stored.insert(i);
    if (cache->FindFile(old) == nullptr && !newer_left_when_old_went)
      newer_left_when_old_went = cache->FindFile(newer) != nullptr;
  }
  // Both older files made room, the least recently used first.
  EXPECT_EQ(cache->FindFile(old), nullptr);
  EXPECT_EQ(cache->FindFile(newer), nullptr);
  EXPECT_EQ(newer_left_when_old_went, true);
  // Every chunk was either stored or handed to the player; none of the
  // stored ones was evicted while it played.
  EXPECT_GT(stored.size(), 40u);
  EXPECT_FALSE(player.unstored.empty());
  EXPECT_EQ(stored.size() + player.unstored.size(), kPlayed);
  const CacheFile* file = cache->FindFile(played);
  for (ChunkIndex i : stored)
    EXPECT_TRUE(file->IsHeld(i)) << "chunk " << i;
  EXPECT_EQ(player.closes, 0);
  // Room was made before writing, so no write ran into the full disk.
  EXPECT_FALSE(log.Has("No space left")) << log.text();
  EXPECT_EQ(cache->store_state(), CacheManager::StoreState::kOpen);

  cache->FindFile(played)->RemoveWatcher(&player);
  DropCache();
  ASSERT_TRUE(Cache()->Open());
  ExpectCatalogueAgreesWithStore(pushed);
}

TEST_F(CacheDiskTest, AfterAnEnospcStormEveryHeldChunkReadsBack) {
  // No reserve: the writes run into the full disk themselves.
  Mount(10 << 20, 1);
  test::LogCapture log(LS_INFO);
  CacheManager* cache = Cache();
  ASSERT_TRUE(cache->Open());
  std::map<ChunkKey, std::vector<uint8_t>> pushed;
  std::mt19937 random(18);
  int failed = 0;
  const auto storm = [&](int operations) {
    for (int n = 0; n < operations; ++n) {
      const FileId id = test::CrashFile(random() % test::kCrashFiles);
      const CacheFile* file = cache->FindFile(id);
      const ChunkKey key{id, file == nullptr || file->chunk_count() == 1
                                 ? 0u
                                 : static_cast<uint32_t>(random() % test::CrashChunkCount(id))};
      if (file != nullptr && random() % 8 == 0) {
        cache->DeleteChunk(key);
        continue;
      }
      pushed[key] = test::CrashChunkBytes(key);
      if (!Push(key, pushed[key]))
        ++failed;
    }
  };
  storm(60);
  // Somebody else fills the disk up.
  fs_->Fill("filler", 150000);
  storm(300);
  EXPECT_GT(failed, 0);
  // The store ran into the full disk and was let go without a flush.
  EXPECT_EQ(cache->store_state(), CacheManager::StoreState::kCacheless);
  EXPECT_TRUE(log.Has("cache unavailable (the disk is full")) << log.text();
  // The store closes on a full disk (its checkpoint fails) and opens again
  // once there is room: recovery replays what was committed.
  DropCache();
  std::filesystem::remove(fs_->dir() + "/filler");
  cache = Cache();
  ASSERT_TRUE(cache->Open()) << log.text();
  EXPECT_GT(cache->total_bytes(), 0u) << log.text();
  ExpectCatalogueAgreesWithStore(pushed);
  // And the store takes chunks again.
  const ChunkKey key{test::CrashFile(0), 0};
  pushed[key] = test::CrashChunkBytes(key);
  EXPECT_TRUE(Push(key, pushed[key]));
}

} // namespace
} // namespace vod
