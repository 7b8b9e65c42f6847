// Loading the cache catalogue from a damaged store: the input is cut into
// records of idx.db and lru.db (keys and values of any length, the LRU list
// among them), loaded, and the loaded catalogue must be consistent: each file
// once in the LRU list, every counter in step with the chunk tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "engine/core/cache/cachecatalogue.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/catalogueloader.h"
#include "tests/engine/core/cache/memorycataloguesource.h"

namespace {

// Takes a length byte (scaled for values) and that many bytes.
std::string Take(const uint8_t*& p, const uint8_t* end, bool value) {
  if (p == end)
    return {};
  size_t n = *p++;
  if (value)
    n = n * 12 + (p != end ? *p++ % 12 : 0);
  if (n > static_cast<size_t>(end - p))
    n = static_cast<size_t>(end - p);
  std::string s(reinterpret_cast<const char*>(p), n);
  p += n;
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vod::test::MemoryCatalogueSource source;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p != end) {
    const uint8_t tag = *p++;
    std::string key = Take(p, end, false);
    std::string value = Take(p, end, true);
    // Short keys stand for FileIds so that records meet each other.
    if ((tag & 3) != 3 && key.size() < 16)
      key.resize(16, static_cast<char>(tag >> 4));
    if ((tag & 3) == 0)
      source.idx[key] = value;
    else if ((tag & 3) == 1)
      source.lru[source.Key(vod::kLruListSetting)] = key + value;
    else
      source.lru[key] = value;
  }
  source.fail_scans = size % 7 == 3;

  vod::CacheCatalogue catalogue;
  vod::LoadCatalogue(source, &catalogue);

  std::set<vod::FileId> listed;
  for (const vod::FileId& id : catalogue.lru())
    if (!listed.insert(id).second || catalogue.Find(id) == nullptr)
      std::abort();
  if (listed.size() != catalogue.size())
    std::abort();
  uint64_t total = 0;
  for (const auto& [id, file] : catalogue.files()) {
    uint32_t held = 0;
    uint64_t bytes = 0;
    if (file->chunk_count() == 0 || file->chunk_count() > vod::kMaxChunkCount)
      std::abort();
    for (vod::ChunkIndex i = 0; i < file->chunk_count(); ++i) {
      if (file->IsHeld(i) != file->bitmap().Get(i))
        std::abort();
      if (file->IsHeld(i)) {
        ++held;
        bytes += file->Size(i);
      } else if (file->State(i) != vod::kChunkAbsent) {
        std::abort();
      }
    }
    if (held != file->held_count() || bytes != file->held_bytes())
      std::abort();
    total += bytes;
  }
  if (total != catalogue.total_bytes())
    std::abort();
  return 0;
}
