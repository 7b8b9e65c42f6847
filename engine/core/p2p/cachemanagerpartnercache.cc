/*
 * Forwards each CPartnerCache call to the engine's CacheManager, which it does not own. Only
 * GetChunk adds a check of its own, and every pushed chunk is tagged as coming from a partner.
 */
#include "engine/core/p2p/cachemanagerpartnercache.h"

#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"

namespace vod {

CacheFile* CacheManagerPartnerCache::FindFile(const FileId& id) {
  return cache_->FindFile(id);
}

CacheFile* CacheManagerPartnerCache::OpenFile(const FileId& id) {
  return cache_->OpenFile(id, "", 0);
}

std::optional<Chunk> CacheManagerPartnerCache::GetChunk(const ChunkKey& key) {
  CacheFile* file = cache_->FindFile(key.file);
  // A file missing from the cache, or a chunk the file does not mark as held, gives an empty
  // result, so the cache manager is asked for a chunk only when it holds it.
  if (file == nullptr || !file->IsHeld(key.index))
    return std::nullopt;
  return cache_->GetChunk(key);
}

bool CacheManagerPartnerCache::PushChunk(const Chunk& chunk) {
  return cache_->PushChunk(chunk, 0, ChunkSource::kPartner);
}

void CacheManagerPartnerCache::ClearRequested(const ChunkKey& key) {
  cache_->ClearRequested(key);
}

bool CacheManagerPartnerCache::AppendBitmap(const FileId& id, CMsgPacket* packet) {
  return cache_->AppendBitmap(id, packet);
}

} // namespace vod
