// The four-part version of the installed files and of a version description,
// written "%d.%d.%d.%d".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vod {

struct UpdateVersion {
  std::array<uint32_t, 4> parts{};

  // Reads up to four dot-separated decimal components from the left; a
  // component that is missing or does not parse (and every one after it)
  // stays 0, so a missing or garbled value is 0.0.0.0. Never fails.
  static UpdateVersion Parse(std::string_view text);
  std::string ToString() const;

  // True when this version is newer than `other`, compared as a whole from
  // the left: 1.0.0.4000 is not newer than 2.0.0.3957.
  // A per-component "any is larger" rule would let a replayed old
  // description roll an install back.
  bool IsNewerThan(const UpdateVersion& other) const { return parts > other.parts; }
  bool operator==(const UpdateVersion&) const = default;
};

} // namespace vod
