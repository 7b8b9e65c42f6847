// What the partner links need of the chunk cache: the file entries, chunks
// to serve, a place to store verified chunks, requested marks and bitmaps.
// CacheManagerPartnerCache puts the engine's cache behind it; tests give
// each engine a cache of its own.
#pragma once

#include <optional>

#include "engine/wire/chunk.h"
#include "engine/wire/fileid.h"

namespace vod {

class CacheFile;
class CMsgPacket;

class CPartnerCache {
public:
  virtual ~CPartnerCache() = default;
  // The file's entry or null; creates nothing. Engine thread.
  virtual CacheFile* FindFile(const FileId& id) = 0;
  // The file's entry, created when missing (chunk count 1); moves it to the
  // LRU end. Engine thread.
  virtual CacheFile* OpenFile(const FileId& id) = 0;
  // The held chunk's bytes, valid until the next cache call; none when not
  // held. Engine thread.
  virtual std::optional<Chunk> GetChunk(const ChunkKey& key) = 0;
  // Stores a verified chunk and tells the file's sessions. Engine thread.
  virtual bool PushChunk(const Chunk& chunk) = 0;
  // Ends a requested mark early. Engine thread.
  virtual void ClearRequested(const ChunkKey& key) = 0;
  // Appends the file's count and bitmap; false for an unknown file.
  virtual bool AppendBitmap(const FileId& id, CMsgPacket* packet) = 0;
};

} // namespace vod
