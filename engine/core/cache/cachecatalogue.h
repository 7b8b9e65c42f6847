// The in-memory catalogue of cached files: the map FileId -> CacheFile, the
// LRU order, and the total bytes of held chunks.
//
// Invariants: lru() holds each file of the map exactly once, least recently
// used first; total_bytes() is the sum of the held bytes of all files in the
// map (each file mirrors its changes into the total while it is inserted).
//
// Main engine thread only. Not movable: the files point at its total.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cache/cachefile.h"
#include "engine/wire/fileid.h"

namespace vod {

class CacheCatalogue {
public:
  // Room for this many LRU entries is reserved up front.
  static constexpr size_t kInitialLruCapacity = 1024;

  CacheCatalogue();
  ~CacheCatalogue();
  CacheCatalogue(const CacheCatalogue&) = delete;
  CacheCatalogue& operator=(const CacheCatalogue&) = delete;

  // The file or null.
  CacheFile* Find(const FileId& id) const;
  // Takes the file and appends it to the LRU end, or puts it at the front
  // when `least_recent`. Returns it; a file whose id is already in the map
  // is dropped and the one in the map returned.
  CacheFile* Insert(std::unique_ptr<CacheFile> file, bool least_recent = false);
  // Takes the file out of the map and the LRU list and hands it back (null
  // when unknown); its bytes leave the total.
  std::unique_ptr<CacheFile> Remove(const FileId& id);
  // Moves the file to the LRU end; true when the order changed.
  bool Touch(const FileId& id);
  // Removes every file.
  void Clear();

  const std::vector<FileId>& lru() const { return lru_; }
  // The LRU list as persisted.
  std::string EncodeLru() const;
  // The LRU list as it will be once `id` (not yet listed) is appended.
  std::string EncodeLruWith(const FileId& id) const;
  uint64_t total_bytes() const { return total_; }
  size_t size() const { return files_.size(); }
  const std::map<FileId, std::unique_ptr<CacheFile>>& files() const { return files_; }

private:
  std::map<FileId, std::unique_ptr<CacheFile>> files_;
  std::vector<FileId> lru_;
  uint64_t total_ = 0;
};

} // namespace vod
