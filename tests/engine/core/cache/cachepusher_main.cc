// Crash helper: opens the cache in the folder given and pushes, reads and
// deletes chunks for ever, printing the number of each finished operation,
// until it is killed. Exits 3 when a chunk reads back wrong.
//
//   cache_pusher <cache parent folder> <seed> <size limit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "engine/app/app.h"
#include "engine/base/settings.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "tests/engine/core/cache/crashpattern.h"

using namespace vod;

int main(int argc, char** argv) {
  if (argc != 4)
    return 1;
  Settings settings;
  settings.cache_dir = argv[1];
  settings.cache_limit = std::strtoull(argv[3], nullptr, 10);
  Settings::SetForTesting(settings);
  CVodApp app;
  TrafficMeter meter;
  auto owned = std::make_unique<CacheManager>(&app, nullptr, Settings::Get(), &meter);
  CacheManager* cache = owned.get();
  if (!cache->Open())
    return 2;
  std::mt19937 rng(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  for (unsigned long long n = 0;; ++n) {
    const FileId id = test::CrashFile(rng() % test::kCrashFiles);
    CacheFile* file = cache->FindFile(id);
    const uint32_t count = test::CrashChunkCount(id);
    const ChunkKey key{id, file == nullptr ? 0 : static_cast<uint32_t>(rng() % count)};
    const unsigned action = rng() % 10;
    if (file != nullptr && action == 9) {
      cache->DeleteChunk(key);
    } else if (file != nullptr && action >= 7) {
      const bool held = file->IsHeld(key.index);
      auto chunk = cache->GetChunk(key);
      if (held && (!chunk || std::vector<uint8_t>(chunk->data, chunk->data + chunk->length) !=
                                 test::CrashChunkBytes(key)))
        return 3;
    } else {
      const std::vector<uint8_t> bytes = test::CrashChunkBytes(key);
      cache->PushChunk(Chunk{key, bytes.data(), static_cast<uint32_t>(bytes.size())}, 0);
    }
    std::printf("%llu\n", n);
    std::fflush(stdout);
  }
}
