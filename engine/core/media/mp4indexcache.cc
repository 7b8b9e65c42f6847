/*
 * Keeps Mp4Index objects per FileId with a byte budget and least-recently-used order. Find drops
 * an entry whose key differs or whose chunks are no longer held. Put replaces the file's entry,
 * refuses an index larger than the budget, and evicts from the front of lru_. Erase is the one
 * place that updates bytes_, lru_ and entries_ together.
 */
#include "engine/core/media/mp4indexcache.h"

#include <utility>

namespace vod {

Mp4IndexCache::Mp4IndexCache(size_t budget) : budget_(budget) {
  // Made on the host thread, used on the engine's.
  checker_.Detach();
}

std::shared_ptr<const Mp4Index> Mp4IndexCache::Find(const FileId& id, const Mp4IndexKey& key,
                                                    const std::function<bool(ChunkIndex)>& held) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = entries_.find(id);
  if (it == entries_.end())
    return nullptr;
  bool usable = it->second.key == key;
  // The walk stops at the first chunk that is not held.
  for (size_t i = 0; usable && i < it->second.index->chunks().size(); ++i)
    usable = held(it->second.index->chunks()[i]);
  if (!usable) {
    Erase(it);
    return nullptr;
  }
  // Splice moves the node to the end, and the iterator stored in the entry stays valid.
  lru_.splice(lru_.end(), lru_, it->second.lru);
  return it->second.index;
}

void Mp4IndexCache::Put(const FileId& id, const Mp4IndexKey& key,
                        std::shared_ptr<const Mp4Index> index) {
  VOD_DCHECK_RUN_ON(&checker_);
  // The old entry's bytes leave bytes_ before the budget test; an oversize index then leaves the
  // file with no entry.
  Drop(id);
  if (index == nullptr)
    return;
  const size_t bytes = index->MemoryBytes();
  if (bytes > budget_)
    return;
  // Because bytes is at most budget_, this loop always ends with room to spare.
  while (bytes_ + bytes > budget_ && !lru_.empty())
    Erase(entries_.find(lru_.front()));
  lru_.push_back(id);
  // prev(end) is the node that was just pushed.
  entries_.emplace(id, Entry{key, std::move(index), bytes, std::prev(lru_.end())});
  bytes_ += bytes;
}

void Mp4IndexCache::Drop(const FileId& id) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = entries_.find(id);
  if (it != entries_.end())
    Erase(it);
}

void Mp4IndexCache::Erase(std::map<FileId, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

} // namespace vod
