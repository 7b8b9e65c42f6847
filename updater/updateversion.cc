/*
 * Parses the leading dotted decimal version from text, stopping quietly at the first gap, and
 * prints all four parts.
 */
#include "updater/updateversion.h"

#include <cctype>

namespace vod {

UpdateVersion UpdateVersion::Parse(std::string_view text) {
  UpdateVersion v;
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
    ++pos;
  for (size_t i = 0; i < v.parts.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.')
        break;
      ++pos;
    }
    uint64_t value = 0;
    size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
      if (value > UINT32_MAX)
        return v; // an overflowing component parses no further
      ++pos;
      ++digits;
    }
    if (digits == 0)
      break;
    v.parts[i] = static_cast<uint32_t>(value);
  }
  return v;
}

std::string UpdateVersion::ToString() const {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

} // namespace vod
