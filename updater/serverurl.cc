/*
 * Checks SERVERURL text and splits it into scheme, host, port and path prefix; UrlOf joins them
 * again with the port always written out. Parse lowercases the scheme, takes the authority up to
 * the first "/", splits off a port after the last ":" outside brackets, then checks the host and
 * every path character with the helpers above it.
 */
#include "updater/serverurl.h"

#include <cctype>

namespace vod {
namespace {

bool IsHostChar(char c) {
  // No '@' or ':' is accepted, so a user part or a stray colon in a name fails.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool ValidHost(std::string_view host) {
  if (host.empty())
    return false;
  if (host.front() == '[') {
    // "[]" is refused by the size check; inside the brackets only hex digits, ':' and '.' are
    // allowed, the dot for an embedded IPv4 tail.
    if (host.size() < 3 || host.back() != ']')
      return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return false;
    }
    return true;
  }
  for (char c : host) {
    if (!IsHostChar(c))
      return false;
  }
  return true;
}

bool ValidPathChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Spaces, control characters and DEL are refused, along with the query, fragment and backslash
  // characters; bytes above 0x7F pass.
  return u > 0x20 && u != 0x7F && c != '?' && c != '#' && c != '\\';
}

} // namespace

std::optional<ServerUrl> ServerUrl::Parse(std::string_view text) {
  // The length limit applies to the whole raw text, before anything is parsed.
  if (text.size() > kMaxLength)
    return std::nullopt;
  ServerUrl url;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos)
    return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, sep))
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme != "http" && scheme != "https")
    return std::nullopt;
  url.scheme = scheme;
  url.port = scheme == "https" ? 443 : 80;
  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The path keeps its leading "/"; with no "/" after the authority it is empty.
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // The port follows the last ":" outside an IPv6 literal.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view digits = authority.substr(colon + 1);
    // At most five digits keeps the sum below 100000, so the uint32_t cannot overflow before the
    // range check; "host:" with nothing after the colon is refused.
    if (digits.empty() || digits.size() > 5)
      return std::nullopt;
    uint32_t port = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535)
      return std::nullopt;
    url.port = static_cast<uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (!ValidHost(authority))
    return std::nullopt;
  url.host = std::string(authority);
  for (char c : path) {
    if (!ValidPathChar(c))
      return std::nullopt;
  }
  // Only one "/" is removed: "/dir/" becomes "/dir", "/" becomes "", and "/dir//" becomes "/dir/".
  if (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  url.path_prefix = std::string(path);
  return url;
}

std::string ServerUrl::UrlOf(const std::string& path) const {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

} // namespace vod
