// The Berkeley DB store on real database files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/core/cache/cacherecords.h"
#include "engine/core/cache/cachestore.h"
#include "tests/support/tempdir.h"

// Berkeley DB 5.3 leaks one log record buffer when a write is refused for a
// page past the end of a damaged log (DamagedLogsWipeTheEnvironment); the
// leak is inside the library, once per such refusal. The library keeps no
// frame pointers, so the slow unwinder is needed to see the function.
extern "C" const char* __lsan_default_suppressions() {
  // Read by LeakSanitizer at start-up, where each line is one leak:function pattern.
  return "leak:__log_put_record\n";
}
extern "C" const char* __asan_default_options() {
  // Read by AddressSanitizer at start-up.
  return "fast_unwind_on_malloc=0";
}

namespace vod {
namespace {

namespace fs = std::filesystem;

// All bytes equal the seed, so Id(n).bytes[0] is n, which Bytes uses.
FileId Id(uint8_t seed) {
  FileId id;
  id.bytes.fill(seed);
  return id;
}

// The content follows from the file's first byte, the index and the offset, wrapping mod 256, so a
// read can be checked by computing it again.
std::vector<uint8_t> Bytes(const ChunkKey& key, size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i)
    data[i] = static_cast<uint8_t>(key.file.bytes[0] * 31 + key.index * 7 + i);
  return data;
}

std::vector<uint8_t> Copy(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// Each test gets a fresh temporary folder from TempDir for the store's databases.
class CacheStoreTest : public ::testing::Test {
protected:
  std::string folder() const { return dir_.path(); }
  test::TempDir dir_;
};

TEST_F(CacheStoreTest, ChunksAndRecordsSurviveReopen) {
  const ChunkKey a{Id(1), 0}, b{Id(1), 5}, c{Id(2), 1};
  const std::string lru = EncodeLruList(std::vector<FileId>{Id(1), Id(2)});
  {
    CacheStore store;
    ASSERT_TRUE(store.Open(folder()));
    EXPECT_TRUE(store.IsLruEmpty());
    for (const ChunkKey& k : {a, b, c})
      ASSERT_TRUE(store.StoreChunk(k, Bytes(k, 102400), lru, "records-" + std::to_string(k.index)));
    EXPECT_TRUE(store.PutSetting(kTrackerAddressSetting, "tracker"));
    EXPECT_TRUE(store.PutNamed("video.example.com", std::string("\x01\x0a\x00\x00\x01", 5)));
    EXPECT_TRUE(store.PutFileInfo(Id(1), *EncodeFileInfo("course/a.flv", 7)));
    store.Close();
    EXPECT_FALSE(store.is_open());
  }
  CacheStore store;
  ASSERT_TRUE(store.Open(folder()));
  // The LRU list written by StoreChunk is what makes the reopened store non-empty.
  EXPECT_FALSE(store.IsLruEmpty());
  for (const ChunkKey& k : {a, b, c}) {
    auto data = store.LoadChunk(k);
    ASSERT_TRUE(data) << k.index;
    EXPECT_EQ(Copy(*data), Bytes(k, 102400));
  }
  EXPECT_EQ(store.GetChunkRecords(Id(1)), "records-5");
  EXPECT_EQ(store.GetSetting(kLruListSetting), lru);
  EXPECT_EQ(store.GetSetting(kTrackerAddressSetting), "tracker");
  EXPECT_EQ(store.GetNamed("video.example.com")->size(), 5u);
  EXPECT_FALSE(store.GetNamed("other.example.com"));
  EXPECT_FALSE(store.LoadChunk(ChunkKey{Id(9), 0}));
}

// The databases hold the viewing history: readable by their owner only,
// whatever the process's umask lets through.
TEST_F(CacheStoreTest, DatabaseFilesAreTheOwnersAlone) {
  CacheStore store;
  ASSERT_TRUE(store.Open(folder()));
  ASSERT_TRUE(store.StoreChunk(ChunkKey{Id(1), 0}, Bytes(ChunkKey{Id(1), 0}, 1024),
                               EncodeLruList(std::vector<FileId>{Id(1)}), "records"));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    if (!entry.is_regular_file())
      continue;
    ++files;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // The group and other permission bits (mask 077) must be zero on every regular file the store
    // creates.
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path() << " " << std::oct << st.st_mode;
  }
  EXPECT_GT(files, 0u);
}

TEST_F(CacheStoreTest, DeletesAndScans) {
  CacheStore store;
  ASSERT_TRUE(store.Open(folder()));
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.StoreChunk({Id(1), i}, Bytes({Id(1), i}, 100), "L", "R1"));
    ASSERT_TRUE(store.StoreChunk({Id(2), i}, Bytes({Id(2), i}, 100), "L", "R2"));
  }
  // Deleting one chunk also replaces its file's records with the value given.
  EXPECT_TRUE(store.DeleteChunkData({Id(1), 3}, "R1-less"));
  EXPECT_FALSE(store.LoadChunk({Id(1), 3}));
  EXPECT_EQ(store.GetChunkRecords(Id(1)), "R1-less");
  // Removing a file takes every chunk of it, not only the one named.
  EXPECT_TRUE(store.DeleteFileData({Id(1), 0}, "L2"));
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(store.LoadChunk({Id(1), i})) << i;
    EXPECT_TRUE(store.LoadChunk({Id(2), i})) << i;
  }
  // Removing the file dropped its records too.
  EXPECT_FALSE(store.GetChunkRecords(Id(1)));
  EXPECT_TRUE(store.DropFileRecords(Id(2), "L3"));
  EXPECT_FALSE(store.GetChunkRecords(Id(2)));
  // Dropping a file's records also takes its chunks.
  EXPECT_FALSE(store.LoadChunk({Id(2), 2}));
  // What is already gone deletes fine.
  EXPECT_TRUE(store.DeleteChunkData({Id(5), 1}, "R5"));
  EXPECT_TRUE(store.DropFileRecords(Id(6), "L3"));
  EXPECT_TRUE(store.DeleteFileInfo(Id(6)));

  store.PutFileInfo(Id(3), "info");
  std::map<std::string, std::string> seen;
  // This scan yields the LRU list and the file infos, each keyed by raw bytes shown as text.
  EXPECT_TRUE(store.ScanLruRecords([&](std::span<const uint8_t> key, std::string_view value) {
    seen[std::string(AsText(key))] = std::string(value);
  }));
  EXPECT_EQ(seen.size(), 2u); // the LRU list and one file info
  EXPECT_EQ(seen[std::string(AsText(Id(3).bytes))], "info");
  EXPECT_TRUE(store.DeleteLruList());
  EXPECT_TRUE(store.DeleteFileInfo(Id(3)));
  EXPECT_TRUE(store.IsLruEmpty());
  size_t tables = 0;
  // DeleteChunkData on the unknown file 5 still wrote its "R5" records, which is the one table
  // left.
  EXPECT_TRUE(store.ScanChunkRecords([&](auto, auto) { ++tables; }));
  EXPECT_EQ(tables, 1u); // R5 from the delete above
}

TEST_F(CacheStoreTest, EachOperationKindCheckpointsEveryHundredCommits) {
  CacheStore store;
  ASSERT_TRUE(store.Open(folder()));
  // Open already counts its own checkpoints, so the counts below are taken from this base.
  const uint32_t base = store.checkpoints_for_testing(); // the open's own
  const ChunkKey key{Id(1), 1};
  for (int i = 0; i < 99; ++i)
    ASSERT_TRUE(store.StoreChunk(key, Bytes(key, 10), "L", "R"));
  EXPECT_EQ(store.checkpoints_for_testing(), base);
  // The hundredth StoreChunk commit triggers exactly one checkpoint.
  ASSERT_TRUE(store.StoreChunk(key, Bytes(key, 10), "L", "R"));
  EXPECT_EQ(store.checkpoints_for_testing(), base + 1);
  // Reads write nothing, so they never checkpoint.
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(store.LoadChunk(key));
  EXPECT_EQ(store.checkpoints_for_testing(), base + 1);
  ASSERT_TRUE(store.DropFileRecords(Id(1), "L"));
  // A single DropFileRecords commit adds a checkpoint, so its count runs apart from StoreChunk's
  // hundred.
  EXPECT_EQ(store.checkpoints_for_testing(), base + 2);
}

// Overwriting the start of idx.db with 0x5a bytes makes the next Open discard the chunks and
// settings and start empty, while a foreign file in the folder survives.
TEST_F(CacheStoreTest, CorruptIndexWipesToAnEmptyWorkingStore) {
  const ChunkKey key{Id(1), 0};
  {
    CacheStore store;
    ASSERT_TRUE(store.Open(folder()));
    ASSERT_TRUE(store.StoreChunk(key, Bytes(key, 1000), "L", "R"));
    ASSERT_TRUE(store.PutSetting(kTrackerAddressSetting, "t"));
  }
  {
    std::ofstream keep(folder() + "/keep.txt");
    keep << "not ours";
    std::fstream idx(folder() + "/idx.db", std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, '\x5a');
    idx.write(garbage.data(), garbage.size());
  }
  CacheStore store;
  ASSERT_TRUE(store.Open(folder()));
  EXPECT_FALSE(store.LoadChunk(key));
  EXPECT_FALSE(store.GetSetting(kTrackerAddressSetting));
  EXPECT_TRUE(store.IsLruEmpty());
  EXPECT_TRUE(fs::exists(folder() + "/keep.txt"));
  ASSERT_TRUE(store.StoreChunk(key, Bytes(key, 1000), "L", "R"));
  EXPECT_EQ(Copy(*store.LoadChunk(key)), Bytes(key, 1000));
}

TEST_F(CacheStoreTest, DamagedLogsWipeTheEnvironment) {
  const ChunkKey key{Id(1), 0};
  {
    CacheStore store;
    ASSERT_TRUE(store.Open(folder()));
    ASSERT_TRUE(store.StoreChunk(key, Bytes(key, 1000), "L", "R"));
  }
  // Garbage over every log file: recovery cannot make sense of them.
  for (const auto& entry : fs::directory_iterator(folder())) {
    // A prefix test: rfind from position 0 matches only names starting with "log.".
    if (entry.path().filename().string().rfind("log.", 0) != 0)
      continue;
    std::fstream log(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(8192, '\x00');
    log.write(garbage.data(), garbage.size());
  }
  CacheStore store;
  // Open still succeeds with a fresh environment, and later writes and reads work.
  ASSERT_TRUE(store.Open(folder()));
  ASSERT_TRUE(store.StoreChunk(key, Bytes(key, 10), "L", "R"));
  EXPECT_EQ(Copy(*store.LoadChunk(key)), Bytes(key, 10));
}

TEST_F(CacheStoreTest, SecondOpenOfALockedFolderFails) {
  CacheStore first;
  ASSERT_TRUE(first.Open(folder()));
  CacheStore second;
  // The first open store keeps the folder locked, so this Open fails until first.Close().
  EXPECT_FALSE(second.Open(folder()));
  EXPECT_FALSE(second.is_open());
  // A closed store refuses everything without crashing.
  EXPECT_FALSE(second.StoreChunk({Id(1), 0}, {}, "", ""));
  EXPECT_FALSE(second.LoadChunk({Id(1), 0}));
  EXPECT_FALSE(second.GetSetting(0));
  EXPECT_FALSE(second.PutNamed("a", "b"));
  // Even starting a scan fails on a store that is not open.
  EXPECT_FALSE(second.BeginScan(CacheStore::Table::kIdx));
  first.Close();
  EXPECT_TRUE(second.Open(folder()));
}

} // namespace
} // namespace vod
