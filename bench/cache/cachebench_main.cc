// Cache store throughput against plain files, and the store's disk use.
//
//   vod_bench_cache [chunks (default 3000)] [folder (default $TMPDIR)]
//
// Pushes `chunks` chunks of 102400 bytes through CacheManager::PushChunk
// (one transaction each, as the engine does), reads them all back with
// GetChunk, then writes and reads the same bytes as one plain file per chunk
// (no fsync, like the store's no-sync commits). Reads follow the writes at
// once, so both sides read from a warm page cache. Finally the store is
// closed (which checkpoints) and its files are measured: database files and
// remaining log files, per GB of chunk bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/settings.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachemanager.h"

namespace {

using vod::CacheManager;
using vod::Chunk;
using vod::ChunkKey;
using vod::FileId;
namespace fs = std::filesystem;

constexpr uint32_t kChunkBytes = vod::kHttpChunkSize;
constexpr uint32_t kChunksPerFile = 100;

// Elapsed seconds on the steady clock.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MB here are decimal. For example, 3000 chunks of 102400 bytes is 307.2 MB; in 2 s that prints
// 1500 chunks/s and 153.6 MB/s.
void PrintRate(const char* what, size_t chunks, double seconds) {
  const double mb = static_cast<double>(chunks) * kChunkBytes / 1e6;
  std::printf("%-28s %8zu chunks %8.3f s %10.0f chunks/s %8.1f MB/s\n", what, chunks, seconds,
              chunks / seconds, mb / seconds);
}

// Every byte is the same fill except the first four, which hold n / 100 big-endian. So chunks 0–99
// share a file id, and n = 250 falls in file 2.
FileId FileOf(size_t n) {
  FileId id;
  id.bytes.fill(0x42);
  vod::StoreBE32(id.bytes.data(), static_cast<uint32_t>(n / kChunksPerFile));
  return id;
}

ChunkKey KeyOf(size_t n) {
  return ChunkKey{FileOf(n), static_cast<uint32_t>(n % kChunksPerFile + 1)};
}

// Counts allocated blocks (st_blocks × 512), not file length. Only names starting "log." or ending
// ".db" in the top level of folder are counted; everything else is ignored.
uint64_t DiskBytes(const std::string& folder, uint64_t* db, uint64_t* logs) {
  *db = 0;
  *logs = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0)
      continue;
    const uint64_t used = static_cast<uint64_t>(st.st_blocks) * 512;
    const std::string name = entry.path().filename().string();
    if (name.rfind("log.", 0) == 0)
      *logs += used;
    else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0)
      *db += used;
  }
  return *db + *logs;
}

} // namespace

int main(int argc, char** argv) {
  // strtoull yields 0 on non-numeric input, which runs every loop zero times.
  const size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
  const char* tmp = std::getenv("TMPDIR");
  // The folder is argv[2] if given, else a non-empty TMPDIR, else /tmp.
  std::string base = argc > 2 ? argv[2] : (tmp != nullptr && *tmp ? tmp : "/tmp");
  std::string root = base + "/vodbench.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, hence the mutable root.data().
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  vod::Settings settings;
  settings.cache_dir = root;
  // The limit is twice the bytes of chunks + 1000 chunks. For 3000 chunks that is 4000 × 102400 ×
  // 2 = 819,200,000 bytes.
  settings.cache_limit = uint64_t{chunks + 1000} * kChunkBytes * 2;
  vod::Settings::SetForTesting(settings);

  std::vector<uint8_t> data(kChunkBytes);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> meta(64, 0);
  // The first four bytes hold 101 (kChunksPerFile + 1) big-endian; the rest are zero.
  vod::StoreBE32(meta.data(), kChunksPerFile + 1);

  vod::CVodApp app;
  vod::TrafficMeter meter;
  auto owned = std::make_unique<CacheManager>(&app, nullptr, vod::Settings::Get(), &meter);
  CacheManager* cache = owned.get();
  if (!cache->Open()) {
    std::fprintf(stderr, "cannot open the cache in %s\n", root.c_str());
    return 1;
  }
  // One index-0 chunk per file id is pushed before timing starts. Stepping n by 100 covers each
  // file id KeyOf will use.
  for (size_t n = 0; n < chunks; n += kChunksPerFile)
    cache->PushChunk(Chunk{ChunkKey{FileOf(n), 0}, meta.data(), 64}, 0);

  auto start = std::chrono::steady_clock::now();
  size_t pushed = 0;
  for (size_t n = 0; n < chunks; ++n) {
    // Varies the first byte so chunks differ; the checksum sums it back later.
    data[0] = static_cast<uint8_t>(n);
    pushed += cache->PushChunk(Chunk{KeyOf(n), data.data(), kChunkBytes}, 0) ? 1 : 0;
  }
  const double push_s = Seconds(start);

  start = std::chrono::steady_clock::now();
  size_t got = 0;
  uint64_t checksum = 0;
  for (size_t n = 0; n < chunks; ++n) {
    // Misses are skipped, so got counts hits only and PrintRate uses that count.
    if (auto chunk = cache->GetChunk(KeyOf(n))) {
      checksum += chunk->data[0] + chunk->data[chunk->length - 1];
      ++got;
    }
  }
  const double get_s = Seconds(start);
  const uint64_t chunk_bytes = cache->total_bytes();
  owned.reset(); // closes the store: checkpoint, then close

  const std::string plain = root + "/plain";
  fs::create_directories(plain);
  start = std::chrono::steady_clock::now();
  for (size_t n = 0; n < chunks; ++n) {
    const std::string path = plain + "/" + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    data[0] = static_cast<uint8_t>(n);
    // A failed open or short write ends the run with status 1.
    if (fd < 0 || ::write(fd, data.data(), kChunkBytes) != kChunkBytes)
      return 1;
    ::close(fd);
  }
  const double write_s = Seconds(start);
  start = std::chrono::steady_clock::now();
  std::vector<uint8_t> back(kChunkBytes);
  for (size_t n = 0; n < chunks; ++n) {
    const std::string path = plain + "/" + std::to_string(n);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, back.data(), kChunkBytes) != kChunkBytes)
      return 1;
    checksum += back[0];
    ::close(fd);
  }
  const double read_s = Seconds(start);

  std::printf("cache store bench: %zu chunks of %u bytes in %s\n", chunks, kChunkBytes,
              root.c_str());
  PrintRate("PushChunk", pushed, push_s);
  PrintRate("plain file write (no fsync)", chunks, write_s);
  PrintRate("GetChunk", got, get_s);
  PrintRate("plain file read", chunks, read_s);
  // Each ratio is store rate over plain-file rate; above 1 means the store was faster.
  std::printf("push / plain write: %.2f   get / plain read: %.2f\n",
              (pushed / push_s) / (chunks / write_s), (got / get_s) / (chunks / read_s));
  uint64_t db = 0, logs = 0;
  const uint64_t store = DiskBytes(root + "/.zqcache", &db, &logs);
  // Scales the disk use to 1 GB of chunks. For 307.2 MB of chunks the factor is about 3.255.
  const double per_gb = 1e9 / static_cast<double>(chunk_bytes);
  std::printf("store on disk after checkpoint: %.1f MB (databases %.1f MB, logs %.1f MB) for "
              "%.1f MB of chunks\n",
              store / 1e6, db / 1e6, logs / 1e6, chunk_bytes / 1e6);
  std::printf("per GB of chunks: %.3f GB on disk (databases %.3f GB, logs %.3f GB)\n",
              store * per_gb / 1e9, db * per_gb / 1e9, logs * per_gb / 1e9);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
  fs::remove_all(root);
  return 0;
}
