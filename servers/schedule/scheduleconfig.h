// What the schedule server answers: per channel id, a tracker and the cache
// servers, read from a text file of lines
//
//   # comment
//   <channel id | *>  <tracker a.b.c.d:port>  [<cache server a.b.c.d:port> ...]
//
// "*" is the answer for channels not listed. Addresses are dotted IPv4 (the
// answer carries IPv4 numbers); a later line for the same channel replaces
// an earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/socketaddress.h"

namespace vod::servers {

struct ScheduleEntry {
  SocketAddress tracker;
  std::vector<SocketAddress> cache_servers;
};

class ScheduleConfig {
public:
  // Longest line accepted, and cache servers per channel at most (so that
  // an answer stays far below one datagram).
  static constexpr size_t kMaxLineBytes = 4096;
  static constexpr size_t kMaxCacheServers = 64;

  // Parses the text; false with "line N: reason" in *error.
  bool Parse(const std::string& text, std::string* error);
  // Reads and parses a file.
  bool Load(const std::string& path, std::string* error);

  // The entry of `channel_id`, else the default one, else none.
  const ScheduleEntry* Find(uint32_t channel_id) const;
  size_t size() const { return channels_.size() + (default_ ? 1 : 0); }

private:
  std::map<uint32_t, ScheduleEntry> channels_;
  std::optional<ScheduleEntry> default_;
};

} // namespace vod::servers
