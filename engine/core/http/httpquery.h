// The texts a player's request path carries for the HTTP session: query
// values, the origin path built from it, the media kind, the Range header.
//
// A parameter is a key written right after the "?" or an "&" and followed by
// "=": so a key's letters inside another value (a channel path such as
// "/a/restart.flv") are never taken for the key.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// A byte range as a player's Range header gives it; end 0 = open.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

class HttpQuery {
public:
  // The value of `key` in `path` (the text between its "=" and the next "&"
  // or the end, trimmed of blanks); empty when the key is absent.
  static std::string Value(std::string_view path, std::string_view key);
  // `path` without the parameter `key` (its first occurrence): through the
  // following "&", or, for the last parameter, from the "&" or "?" before it.
  static std::string RemoveParam(std::string_view path, std::string_view key);
  // The query part of `path` (from its "?"; empty when none) without the
  // parameters "start", "end" and "url".
  static std::string ForwardedQuery(std::string_view path);
  // The lower-cased extension of a channel path: after its last ".", with
  // anything from a "?" removed first, trimmed.
  static std::string Extension(std::string_view channel_path);
  // A decimal made of digits only (after trimming) that fits 64 bits.
  static std::optional<uint64_t> ParseU64(std::string_view text);
  // A Range value "bytes=<start>-[<end>]": start is read only when the "-"
  // is past the first character after "bytes="; end only when text follows.
  static ByteRange ParseRange(std::string_view value);

private:
  // Position of `key` as a parameter after the first "?", or npos.
  static size_t FindParam(std::string_view path, std::string_view key);
};

} // namespace vod
