// The MP4 heads (Mp4Index) of recently played files, so that a seek into a
// file whose head was read before neither reads its "moov" from the chunk
// cache again nor walks it into tables: on a two-hour lecture that is the
// bulk of a seek's work.
//
// An entry belongs to one version of one file: its key is the meta it was
// found under (file size, chunk count, the meta's fetch time). A lookup with
// another meta drops the entry, and so does one where the chunks the head
// was read from are no longer all held (evicted, or deleted as damaged): the
// head is only as good as they are. The entries' memory stays within a
// budget; the least recently used go first, and a head larger than the whole
// budget is not kept.
//
// Invariants: bytes() is the sum of the entries' MemoryBytes() and at most
// budget(); `lru_` holds each key of `entries_` exactly once, most recent
// last.
//
// One per engine, owned by EngineModules and handed to the HTTP sessions.
// Main engine thread only (checked in debug builds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "engine/base/threadchecker.h"
#include "engine/core/media/mp4index.h"
#include "engine/wire/fileid.h"

namespace vod {

// The meta an index was found under.
struct Mp4IndexKey {
  uint64_t file_size = 0;
  uint32_t chunk_count = 0;
  uint64_t meta_time = 0;
  bool operator==(const Mp4IndexKey&) const = default;
};

class Mp4IndexCache {
public:
  // Room for a handful of two-hour lectures (about 5 MB of head each).
  static constexpr size_t kDefaultBudget = 32u << 20;

  explicit Mp4IndexCache(size_t budget = kDefaultBudget);
  Mp4IndexCache(const Mp4IndexCache&) = delete;
  Mp4IndexCache& operator=(const Mp4IndexCache&) = delete;

  // The index of file `id` found under `key`, when every chunk it was read
  // from is still `held`; null otherwise (an entry that fails either test is
  // dropped). A hit becomes the most recently used.
  std::shared_ptr<const Mp4Index> Find(const FileId& id, const Mp4IndexKey& key,
                                       const std::function<bool(ChunkIndex)>& held);
  // Keeps `index` for file `id` found under `key`, replacing any entry of
  // the file, then drops the least recently used entries over the budget.
  void Put(const FileId& id, const Mp4IndexKey& key, std::shared_ptr<const Mp4Index> index);
  // Drops the entry of file `id`, if any.
  void Drop(const FileId& id);

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }
  size_t budget() const { return budget_; }

private:
  struct Entry {
    Mp4IndexKey key;
    std::shared_ptr<const Mp4Index> index;
    size_t bytes = 0;
    std::list<FileId>::iterator lru;
  };

  void Erase(std::map<FileId, Entry>::iterator it);

  const size_t budget_;
  size_t bytes_ = 0;
  std::map<FileId, Entry> entries_;
  std::list<FileId> lru_;
  ThreadChecker checker_;
};

} // namespace vod
