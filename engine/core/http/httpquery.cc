/*
 * Parses the query texts of a player's request path by scanning string views. FindParam finds a
 * key only where it stands as a parameter, and Value, RemoveParam and ForwardedQuery build on it.
 * Extension, ParseU64 and ParseRange read the media kind and the Range numbers, trimming blanks
 * through Trim.
 */
#include "engine/core/http/httpquery.h"

#include <charconv>

namespace vod {
namespace {

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

} // namespace

size_t HttpQuery::FindParam(std::string_view path, std::string_view key) {
  const size_t query = path.find('?');
  if (query == std::string_view::npos || key.empty())
    return std::string_view::npos;
  // The search starts past the "?", so at is at least query + 1 and path[at - 1] is always in
  // range. A match without "?" or "&" before it or "=" after it moves on one character, as for
  // "start" inside "?restart=5".
  for (size_t at = path.find(key, query + 1); at != std::string_view::npos;
       at = path.find(key, at + 1)) {
    const char before = path[at - 1];
    const size_t after = at + key.size();
    if ((before == '?' || before == '&') && after < path.size() && path[after] == '=')
      return at;
  }
  return std::string_view::npos;
}

std::string HttpQuery::Value(std::string_view path, std::string_view key) {
  const size_t at = FindParam(path, key);
  if (at == std::string_view::npos)
    return {};
  const size_t begin = at + key.size() + 1;
  const size_t end = path.find('&', begin);
  // When no "&" follows, npos as the count takes the rest of the path. Otherwise the count is the
  // value's length, so "?start=12&x" gives "12".
  return std::string(Trim(path.substr(begin, end == std::string_view::npos ? end : end - begin)));
}

std::string HttpQuery::RemoveParam(std::string_view path, std::string_view key) {
  const size_t at = FindParam(path, key);
  std::string out(path);
  if (at == std::string_view::npos)
    return out;
  // The first "&" after the key ends the parameter and is erased with it. For the last parameter,
  // the "&" or "?" before it goes instead, so "/a?x=1&start=5" becomes "/a?x=1" and "/a?start=5"
  // becomes "/a".
  const size_t amp = path.find('&', at);
  if (amp != std::string_view::npos)
    out.erase(at, amp + 1 - at);
  else
    out.erase(at - 1);
  return out;
}

std::string HttpQuery::ForwardedQuery(std::string_view path) {
  const size_t query = path.find('?');
  if (query == std::string_view::npos)
    return {};
  std::string rest(path.substr(query));
  for (std::string_view key : {"start", "end", "url"})
    rest = RemoveParam(rest, key);
  return rest;
}

std::string HttpQuery::Extension(std::string_view channel_path) {
  std::string_view path = channel_path.substr(0, channel_path.find('?'));
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos)
    return {};
  std::string ext(Trim(path.substr(dot + 1)));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::optional<uint64_t> HttpQuery::ParseU64(std::string_view text) {
  text = Trim(text);
  uint64_t value = 0;
  if (text.empty())
    return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

ByteRange HttpQuery::ParseRange(std::string_view value) {
  ByteRange range;
  constexpr size_t kPrefix = 6; // "bytes="
  if (value.size() <= kPrefix)
    return range;
  const std::string_view spec = value.substr(kPrefix);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos)
    return range;
  if (dash > 0)
    range.start = ParseU64(spec.substr(0, dash)).value_or(0);
  if (dash + 1 < spec.size())
    range.end = ParseU64(spec.substr(dash + 1)).value_or(0);
  return range;
}

} // namespace vod
