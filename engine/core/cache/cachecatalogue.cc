/*
 * Keeps cached files in a map keyed by FileId and their use order in a vector, least recent first.
 * Each inserted file is linked through AttachTotal to the catalogue's byte counter, so every later
 * chunk change moves the total. Insert links and lists a file, Remove unlinks and unlists it,
 * Touch reorders it, and Clear unlinks every file before dropping them.
 */
#include "engine/core/cache/cachecatalogue.h"

#include <algorithm>

#include "engine/core/cache/cacherecords.h"

namespace vod {

CacheCatalogue::CacheCatalogue() {
  lru_.reserve(kInitialLruCapacity);
}

CacheCatalogue::~CacheCatalogue() {
  Clear();
}

CacheFile* CacheCatalogue::Find(const FileId& id) const {
  auto it = files_.find(id);
  return it == files_.end() ? nullptr : it->second.get();
}

CacheFile* CacheCatalogue::Insert(std::unique_ptr<CacheFile> file, bool least_recent) {
  const FileId id = file->file_id();
  // A duplicate id keeps the file already held; the new one is destroyed on return without
  // touching the total, since it was never attached.
  if (CacheFile* known = Find(id))
    return known;
  CacheFile* raw = file.get();
  raw->AttachTotal(&total_);
  files_.emplace(id, std::move(file));
  if (least_recent)
    lru_.insert(lru_.begin(), id);
  else
    lru_.push_back(id);
  return raw;
}

std::unique_ptr<CacheFile> CacheCatalogue::Remove(const FileId& id) {
  auto it = files_.find(id);
  if (it == files_.end())
    return nullptr;
  std::unique_ptr<CacheFile> file = std::move(it->second);
  files_.erase(it);
  lru_.erase(std::remove(lru_.begin(), lru_.end(), id), lru_.end());
  file->AttachTotal(nullptr);
  return file;
}

bool CacheCatalogue::Touch(const FileId& id) {
  auto it = std::find(lru_.begin(), lru_.end(), id);
  if (it == lru_.end() || it + 1 == lru_.end())
    return false;
  // Rotating [it, it+1) to the end moves only this id: touching a in [a, b, c] gives [b, c, a].
  std::rotate(it, it + 1, lru_.end());
  return true;
}

void CacheCatalogue::Clear() {
  for (auto& [id, file] : files_)
    file->AttachTotal(nullptr);
  files_.clear();
  lru_.clear();
}

std::string CacheCatalogue::EncodeLru() const {
  return EncodeLruList(lru_);
}

std::string CacheCatalogue::EncodeLruWith(const FileId& id) const {
  std::string bytes = EncodeLruList(lru_);
  bytes.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  return bytes;
}

} // namespace vod
