// A CatalogueSource held in memory: the loader's tests and fuzz target feed
// it whatever records they like, damaged ones included.
#pragma once

#include <map>
#include <string>

#include "engine/core/cache/cacherecords.h"
#include "engine/core/cache/cataloguesource.h"

namespace vod::test {

class MemoryCatalogueSource : public CatalogueSource {
public:
  // Keys are raw bytes: a FileId for idx, u32 LE / FileId / text for lru.
  std::map<std::string, std::string> idx;
  std::map<std::string, std::string> lru;
  bool fail_scans = false;

  static std::string Key(const FileId& id) { return std::string(AsText(id.bytes)); }
  static std::string Key(uint32_t n) { return std::string(AsText(EncodeSettingKey(n))); }

  bool IsLruEmpty() override { return lru.empty(); }
  std::optional<std::string> GetSetting(uint32_t n) override { return Find(lru, Key(n)); }
  bool PutSetting(uint32_t n, std::string_view bytes) override {
    lru[Key(n)] = std::string(bytes);
    return true;
  }
  bool DeleteLruList() override {
    lru.erase(Key(kLruListSetting));
    return true;
  }
  std::optional<std::string> GetChunkRecords(const FileId& id) override {
    return Find(idx, Key(id));
  }
  bool ScanChunkRecords(const RecordVisitor& visit) override { return Scan(idx, visit); }
  bool ScanLruRecords(const RecordVisitor& visit) override { return Scan(lru, visit); }

private:
  static std::optional<std::string> Find(const std::map<std::string, std::string>& m,
                                         const std::string& key) {
    auto it = m.find(key);
    if (it == m.end())
      return std::nullopt;
    return it->second;
  }
  bool Scan(const std::map<std::string, std::string>& m, const RecordVisitor& visit) {
    if (fail_scans)
      return false;
    for (const auto& [key, value] : m)
      visit(AsBytes(key), value);
    return true;
  }
};

} // namespace vod::test
