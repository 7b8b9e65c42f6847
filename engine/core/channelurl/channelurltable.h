// The engine's table from file identity to the channel URL that named the
// file, so that the cache and the sessions can find a file's origin by its
// FileId. One per engine, owned by EngineModules and handed to its users.
//
// Invariant: the map owns its entries; an entry, once inserted, stays at the
// same address until the table is destroyed, and a later Update for the same FileId re-parses
// that object in place. The lock guards the map and every parse done through
// Update, so Update and Find may be called from any thread; reading a returned
// object's fields while another thread updates the same FileId is not
// protected (the engine does both on its main thread).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/core/channelurl/channelurl.h"
#include "engine/wire/fileid.h"

namespace vod {

class CChannelURLTable {
public:
  // An empty table whose parses keep their DNS answers in `answers` (not
  // owned, outlives the table; null: no answer cache). Destroying it deletes
  // every entry (no other thread may still use it then).
  explicit CChannelURLTable(CVodApp* answers) : answers_(answers) {}
  CChannelURLTable(const CChannelURLTable&) = delete;
  CChannelURLTable& operator=(const CChannelURLTable&) = delete;

  // Absent FileId: parses `text` into a new entry, inserted only when the
  // parse succeeds (else null). Present: parses `text` again into the
  // existing entry and returns it whatever the result. The entry stays owned
  // by the table. `lookup` as for CChannelURL::Parse: false keeps the
  // caller's thread off name lookups (the entry then holds dotted addresses
  // only).
  CChannelURL* Update(const FileId& id, std::string_view text, bool lookup = true);
  // The entry for `id`, or null.
  CChannelURL* Find(const FileId& id);
  size_t size();

private:
  CVodApp* const answers_;
  std::mutex mutex_;
  std::map<FileId, std::unique_ptr<CChannelURL>> entries_; // guarded by mutex_
};

} // namespace vod
