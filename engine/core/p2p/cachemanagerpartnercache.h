// The engine's cache manager behind CPartnerCache.
#pragma once

#include "engine/core/p2p/partnercache.h"

namespace vod {

class CacheManager;

class CacheManagerPartnerCache : public CPartnerCache {
public:
  // `cache` (not owned) outlives this object.
  explicit CacheManagerPartnerCache(CacheManager* cache) : cache_(cache) {}

  CacheFile* FindFile(const FileId& id) override;
  CacheFile* OpenFile(const FileId& id) override;
  std::optional<Chunk> GetChunk(const ChunkKey& key) override;
  bool PushChunk(const Chunk& chunk) override;
  void ClearRequested(const ChunkKey& key) override;
  bool AppendBitmap(const FileId& id, CMsgPacket* packet) override;

private:
  CacheManager* cache_;
};

} // namespace vod
