// The download server named by SERVERURL in a version description:
// "http://host[:port][/path]" (or https). The path, without one trailing "/",
// is the prefix of every listed file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

struct ServerUrl {
  // The longest SERVERURL accepted; a longer one is refused, never cut.
  static constexpr size_t kMaxLength = 99;

  std::string scheme; // "http" or "https"
  std::string host;   // a name, IPv4 address or bracketed IPv6 address
  uint16_t port = 80;
  std::string path_prefix; // "" or "/dir" (no trailing "/")

  // Nothing for anything but an http(s) URL with a plain host (no user
  // part), a valid port, no query or fragment, or a text longer than
  // kMaxLength.
  static std::optional<ServerUrl> Parse(std::string_view text);
  // The full URL of `path` (which starts with "/") on this server.
  std::string UrlOf(const std::string& path) const;
};

} // namespace vod
