/*
 * Connects the source clients' hooks to the running engine: cache reads, deletes and stores go to
 * the chunk cache, redirects and failures go to the schedule-server client, and the clock is the
 * system tick count.
 */
#include "engine/core/rtsp/enginesourcehooks.h"

#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/cache/cacherecords.h"
#include "engine/core/p2p/schedulesrv.h"
#include "engine/platform/ticks.h"

namespace vod {

CacheFile* CEngineSourceHooks::OpenFile(const FileId& id) {
  return cache_->OpenFile(id, "", 0);
}

// Empty when the file is unknown, its meta chunk is not held, or the chunk cannot be read;
// otherwise it gives the count read from the stored meta chunk's bytes.
std::optional<uint32_t> CEngineSourceHooks::CachedMetaCount(const FileId& id) {
  CacheFile* file = cache_->FindFile(id);
  if (file == nullptr || !file->IsHeld(kMetaChunk))
    return std::nullopt;
  std::optional<Chunk> meta = cache_->GetChunk(ChunkKey{id, kMetaChunk});
  if (!meta)
    return std::nullopt;
  return ReadMetaChunkCount(meta->bytes());
}

void CEngineSourceHooks::DeleteChunk(const ChunkKey& key) {
  cache_->DeleteChunk(key);
}

bool CEngineSourceHooks::PushChunk(const Chunk& chunk) {
  return cache_->PushChunk(chunk, 0);
}

void CEngineSourceHooks::SourceRedirected(const SocketAddress& source, uint16_t port) {
  schedule_->UpdateCacheServer(source, port);
}

void CEngineSourceHooks::SourceFailed(const SocketAddress& source) {
  schedule_->RemoveCacheServer(source);
}

uint32_t CEngineSourceHooks::Now() {
  return Time();
}

} // namespace vod
