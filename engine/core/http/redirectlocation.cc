/*
 * Splits an absolute http redirect target into the next request's Host text, host, port and path,
 * and gives none for anything that cannot be sent on as that request.
 */
#include "engine/core/http/redirectlocation.h"

#include <algorithm>

#include "engine/base/hostname.h"
#include "engine/core/http/httpquery.h"

namespace vod {

std::optional<RedirectLocation> RedirectLocation::Parse(std::string_view location) {
  constexpr std::string_view kScheme = "http://";
  if (location.substr(0, kScheme.size()) != kScheme)
    return std::nullopt;
  const size_t slash = location.find('/', kScheme.size());
  RedirectLocation target;
  target.host_port = std::string(location.substr(kScheme.size(), slash == std::string_view::npos
                                                                     ? std::string_view::npos
                                                                     : slash - kScheme.size()));
  target.path = slash == std::string_view::npos ? "/" : std::string(location.substr(slash));
  target.host = target.host_port;
  const size_t colon = target.host_port.find(':');
  if (colon != std::string::npos) {
    target.host = target.host_port.substr(0, colon);
    const std::string digits = target.host_port.substr(colon + 1);
    // Digits only: ParseU64 would also take blanks around them.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const std::optional<uint64_t> value = HttpQuery::ParseU64(digits);
    // Port 0 and values above 65535 give none; without a colon the port stays 80.
    if (!value || *value == 0 || *value > 65535)
      return std::nullopt;
    target.port = static_cast<uint16_t>(*value);
  }
  if (!IsPlainHostName(target.host))
    return std::nullopt;
  return target;
}

} // namespace vod
