// A process killed with SIGKILL in the middle of a stream of cache
// operations: the next start opens the store, and the catalogue agrees with
// the databases, chunk by chunk and byte by byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "engine/app/app.h"
#include "engine/base/settings.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/cache/cacherecords.h"
#include "engine/core/cache/cachestore.h"
#include "tests/engine/core/cache/crashpattern.h"
#include "tests/support/tempdir.h"

extern char** environ;

namespace vod {
namespace {

// Passed to the helper as text in argv and parsed by std::stoull into settings.cache_limit, so the
// killed process and the reopening test work under the same limit.
constexpr const char* kLimit = "3000000"; // about 60 chunks: eviction runs all the time

// Starts the helper and returns once it has finished `operations`
// operations; the helper is then killed with SIGKILL.
void RunAndKill(const std::string& parent, unsigned seed, unsigned long long operations) {
  // The helper's standard output is redirected into this pipe; the child closes its copy of the
  // read end, and the parent closes the write end once the spawn succeeds.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string seed_text = std::to_string(seed);
  char* argv[] = {const_cast<char*>(CACHE_PUSHER_PATH), const_cast<char*>(parent.c_str()),
                  const_cast<char*>(seed_text.c_str()), const_cast<char*>(kLimit), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CACHE_PUSHER_PATH, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The helper prints one decimal operation index per line; done is the last complete index plus
  // one. A partial line stays in `line` across reads: "0\n1\n14" gives done 2 and keeps "14" for
  // the next read.
  unsigned long long done = 0;
  std::string line;
  char buffer[4096];
  while (done < operations) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file or a read error ends the wait early; the check below then reports how far the
    // helper got.
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      done = std::stoull(line) + 1;
      line.clear();
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_GE(done, operations) << "the helper stopped early, status " << status;
  // The child must have died by this SIGKILL and not exited by itself, or no crash was tested.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// Every held chunk reads back exactly; the stored tables, the LRU list and
// the chunk database say the same as the catalogue.
void CheckConsistent(CacheManager* cache) {
  ASSERT_TRUE(cache->is_open());
  CacheStore* store = cache->store();
  std::set<ChunkKey> held;
  uint64_t total = 0;
  for (const auto& [id, file] : cache->catalogue().files()) {
    // Each catalogued file needs a decodable record table in the store, with one record per chunk.
    auto stored = DecodeChunkRecords(store->GetChunkRecords(id).value_or(""));
    ASSERT_TRUE(stored) << id.ToHex();
    ASSERT_EQ(stored->size(), file->chunk_count());
    for (ChunkIndex i = 0; i < file->chunk_count(); ++i) {
      EXPECT_EQ((*stored)[i].state == kChunkHeld, file->IsHeld(i));
      if (file->IsHeld(i)) {
        held.insert({id, i});
        total += file->Size(i);
      }
    }
  }
  // The manager's running total must equal the sum of the sizes of the chunks the catalogue holds.
  EXPECT_EQ(total, cache->total_bytes());
  EXPECT_EQ(DecodeLruList(store->GetSetting(kLruListSetting).value_or("")),
            cache->catalogue().lru());
  std::set<ChunkKey> stored_chunks;
  // A full scan of the chunk table collects every stored key; each key must decode.
  ASSERT_TRUE(store->BeginScan(CacheStore::Table::kCache));
  std::span<const uint8_t> key, data;
  while (store->NextRecord(&key, &data)) {
    auto chunk_key = DecodeChunkKey(key);
    ASSERT_TRUE(chunk_key);
    stored_chunks.insert(*chunk_key);
  }
  ASSERT_TRUE(store->EndScan());
  // Set equality checks both ways: no stored bytes without a held record, and no held record
  // without bytes.
  EXPECT_EQ(stored_chunks, held) << "chunk bytes without a held record, or the reverse";
  for (const ChunkKey& k : held) {
    auto chunk = cache->GetChunk(k);
    ASSERT_TRUE(chunk) << k.index;
    EXPECT_EQ(chunk->length, cache->FindFile(k.file)->Size(k.index));
    // The helper writes CrashChunkBytes for each key, so any torn or mixed write shows up here.
    EXPECT_EQ(std::vector<uint8_t>(chunk->data, chunk->data + chunk->length),
              test::CrashChunkBytes(k))
        << k.file.ToHex() << " " << k.index;
  }
}

TEST(CacheCrashTest, KilledWritersLeaveAConsistentStore) {
  test::TempDir dir;
  Settings settings;
  settings.cache_dir = dir.path();
  settings.cache_limit = std::stoull(kLimit);
  Settings::SetForTesting(settings);
  // The rounds share one folder, so each open starts from the store the previous kill left; the
  // stop points and seeds (1000 + round) differ per round.
  const unsigned long long stops[] = {150, 1100, 437, 2600};
  for (unsigned round = 0; round < std::size(stops); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunAndKill(dir.path(), 1000 + round, stops[round]);
    // A fresh app and manager per round, as a new start of the process would have.
    CVodApp app;
    TrafficMeter meter;
    auto cache = std::make_unique<CacheManager>(&app, nullptr, Settings::Get(), &meter);
    ASSERT_TRUE(cache->Open());
    CheckConsistent(cache.get());
    // Recovery must keep something, not just wipe the store.
    EXPECT_GT(cache->catalogue().size(), 0u);
  }
  // Restores default settings for later tests.
  Settings::SetForTesting(Settings());
}

} // namespace
} // namespace vod
