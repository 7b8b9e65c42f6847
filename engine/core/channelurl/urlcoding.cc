/*
 * Percent decoding and encoding for URL texts, with ASCII-only character tests so the result does
 * not depend on the locale.
 */
#include "engine/core/channelurl/urlcoding.h"

namespace vod {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Plain ASCII tests: the C library's classifiers depend on the locale and are
// undefined for negative char values.
bool IsUnreserved(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  constexpr std::string_view kMarks = "-_.!~*'():/";
  return kMarks.find(c) != std::string_view::npos;
}

} // namespace

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must exist. For "%4" at the end, i + 2 equals the size, so the "%" becomes
      // "?" and the "4" is copied on the next pass.
      const bool two_more = i + 2 < text.size();
      const int high = two_more ? HexValue(text[i + 1]) : -1;
      const int low = two_more ? HexValue(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        // For example, "%2f" gives high 2 and low 15, which makes byte 47 ('/'); i then skips the
        // two digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        out += '?';
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Taken as unsigned, so a byte such as 0xE4 gives table indexes 14 and 4 rather than
      // shifting a negative char.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

} // namespace vod
