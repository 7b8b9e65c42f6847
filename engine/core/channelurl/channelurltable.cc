/*
 * Keeps one CChannelURL per FileId under a mutex, parsing new entries and reparsing existing ones
 * in place; the table owns every entry it returns.
 */
#include "engine/core/channelurl/channelurltable.h"

namespace vod {
CChannelURL* CChannelURLTable::Update(const FileId& id, std::string_view text, bool lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    // The lock is held across Parse and any lookup in it. A failed reparse keeps the partly
    // updated entry and still returns it; only a new entry that fails is discarded.
    it->second->Parse(text, lookup, answers_);
    return it->second.get();
  }
  auto entry = std::make_unique<CChannelURL>();
  if (!entry->Parse(text, lookup, answers_))
    return nullptr;
  CChannelURL* raw = entry.get();
  entries_.emplace(id, std::move(entry));
  return raw;
}

CChannelURL* CChannelURLTable::Find(const FileId& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() ? it->second.get() : nullptr;
}

size_t CChannelURLTable::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

} // namespace vod
