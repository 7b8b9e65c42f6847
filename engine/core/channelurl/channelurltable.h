// The process-wide table from file identity to the channel URL that named the
// file, so that any module can find a file's origin by its FileId.
//
// Invariant: the map owns its entries; an entry, once inserted, stays at the
// same address until Destroy, and a later Update for the same FileId re-parses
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
  // The process's table, created on first use. Any thread.
  static CChannelURLTable* Instance();
  // Deletes the table and every entry (engine shutdown; no other thread may
  // still use it).
  static void Destroy();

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
  CChannelURLTable() = default;

  std::mutex mutex_;
  std::map<FileId, std::unique_ptr<CChannelURL>> entries_; // guarded by mutex_
};

} // namespace vod
