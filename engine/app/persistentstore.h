// The small key/value records the engine keeps beside its chunk cache (the
// last tracker address, cached DNS answers). The cache database implements
// this; until it is open, the application record simply finds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class CPersistentStore {
public:
  virtual ~CPersistentStore() = default;
  // Records keyed by a small number (1 = last tracker address).
  virtual std::optional<std::string> GetSetting(uint32_t n) = 0;
  virtual bool PutSetting(uint32_t n, std::string_view bytes) = 0;
  // Records keyed by text (domain names of the DNS answer cache).
  virtual std::optional<std::string> GetNamed(std::string_view key) = 0;
  virtual bool PutNamed(std::string_view key, std::string_view bytes) = 0;
};

} // namespace vod
