// Where a web server's redirect sends the origin client: the Location of a
// 3xx answer, in the one form followed, "http://host[:port][/path]".
//
// The host must be a plain name or dotted address (letters, digits, "-", "."
// and "_"): it goes into the next request's Host header and to the name
// lookup, so user information ("user@host"), blanks or other bytes a server
// may put there are not taken.
//
// Pure: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

struct RedirectLocation {
  std::string host;
  uint16_t port = 80;
  std::string host_port; // as written: the next request's Host header
  std::string path;      // from the first "/" after the host; "/" when none

  // None for another scheme, an empty or unusable host, or a port that is
  // not a decimal from 1 to 65535.
  static std::optional<RedirectLocation> Parse(std::string_view location);
};

} // namespace vod
