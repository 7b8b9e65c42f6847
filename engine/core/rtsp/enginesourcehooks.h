// The source clients' hooks as the running engine gives them: the chunk
// cache, the schedule-server client and the system tick count.
//
// Main engine thread only. Neither module is owned; both outlive this.
#pragma once

#include "engine/core/rtsp/sourcehooks.h"

namespace vod {

class CacheManager;
class CScheduleSrv;

class CEngineSourceHooks : public CSourceHooks {
public:
  CEngineSourceHooks(CacheManager* cache, CScheduleSrv* schedule)
      : cache_(cache), schedule_(schedule) {}

  CacheFile* OpenFile(const FileId& id) override;
  std::optional<uint32_t> CachedMetaCount(const FileId& id) override;
  void DeleteChunk(const ChunkKey& key) override;
  bool PushChunk(const Chunk& chunk) override;
  void SourceRedirected(const SocketAddress& source, uint16_t port) override;
  void SourceFailed(const SocketAddress& source) override;
  uint32_t Now() override;

private:
  CacheManager* cache_;
  CScheduleSrv* schedule_;
};

} // namespace vod
