// Host names as this engine takes them from web servers and its own records:
// a plain DNS name or dotted IPv4 address, made of letters, digits, "-", "."
// and "_". Anything else (user information, blanks, control bytes, brackets)
// is not a host we look up or write into a Host header.
#pragma once

#include <algorithm>
#include <string_view>

namespace vod {

inline bool IsPlainHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

} // namespace vod
