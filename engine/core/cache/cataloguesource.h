// What loading the cache catalogue reads from (and rewrites in) the store.
// The Berkeley DB store implements it; the fuzz targets feed it from memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/wire/fileid.h"

namespace vod {

class CatalogueSource {
public:
  // Called once per record of a scan; the views die when it returns.
  using RecordVisitor = std::function<void(std::span<const uint8_t> key, std::string_view value)>;

  virtual ~CatalogueSource() = default;

  // True when lru.db holds no record at all (or cannot say).
  virtual bool IsLruEmpty() = 0;
  // The numbered record n of lru.db (0: LRU list, 1: tracker address).
  virtual std::optional<std::string> GetSetting(uint32_t n) = 0;
  virtual bool PutSetting(uint32_t n, std::string_view bytes) = 0;
  virtual bool DeleteLruList() = 0;
  // A file's chunk table (idx.db).
  virtual std::optional<std::string> GetChunkRecords(const FileId& id) = 0;
  // Every record of idx.db / lru.db in key order; false when the scan failed
  // (records visited before the failure stay visited).
  virtual bool ScanChunkRecords(const RecordVisitor& visit) = 0;
  virtual bool ScanLruRecords(const RecordVisitor& visit) = 0;
};

} // namespace vod
