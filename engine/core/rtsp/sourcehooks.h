// What the stream-source clients need from the rest of the engine: the
// chunk cache (file entries, the stored meta chunk, storing and deleting
// chunks), the schedule-server client (sources that failed or redirected)
// and the clock. Given to CPeerClientMgr at construction, so the clients can
// be driven by a test with a cache file of its own and a clock it turns.
//
// Main engine thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/base/socketaddress.h"
#include "engine/wire/chunk.h"
#include "engine/wire/fileid.h"

namespace vod {

class CacheFile;

class CSourceHooks {
public:
  virtual ~CSourceHooks() = default;

  // The cache's entry of the file (created when unknown); null when the
  // cache cannot give one. The entry stays owned by the cache.
  virtual CacheFile* OpenFile(const FileId& id) = 0;
  // The chunk count in the prefix of the cached meta chunk; none when chunk
  // 0 is not held.
  virtual std::optional<uint32_t> CachedMetaCount(const FileId& id) = 0;
  virtual void DeleteChunk(const ChunkKey& key) = 0;
  // Stores a chunk that has been checked; false when the cache refused it.
  virtual bool PushChunk(const Chunk& chunk) = 0;
  // A source sent us on to another port of its address.
  virtual void SourceRedirected(const SocketAddress& source, uint16_t port) = 0;
  // A source could not be reached.
  virtual void SourceFailed(const SocketAddress& source) = 0;
  // Millisecond ticks, compared with wrapping subtraction.
  virtual uint32_t Now() = 0;
};

} // namespace vod
