/*
 * Implements the stateless decisions behind an RTSP session's PLAY and SETUP answers: parsing a
 * Range value, choosing the start second, picking a Windows Media transport, spotting a Windows
 * Media file in a request URI, building a Real end packet and formatting a date.
 */
#include "engine/core/rtsp/rtspplayplan.h"

#include <cstdio>

#include "engine/base/byteorder.h"
#include "engine/core/channelurl/channelurl.h"
#include "engine/core/channelurl/urlcoding.h"
#include "engine/wire/datapacket.h"

namespace vod {
namespace {

// Whole seconds of a decimal text ("12", "12.500"); none for anything else.
std::optional<uint32_t> ParseSeconds(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  const size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  // The fraction is only checked for digits and then dropped; e.g. "12.500" gives 12, "12.5x"
  // none, and ".5" none since the whole part is empty.
  if (dot != std::string_view::npos) {
    for (char c : text.substr(dot + 1))
      if (c < '0' || c > '9')
        return std::nullopt;
  }
  // Ten digits cannot overflow uint64_t; the check below then refuses values such as 4294967296.
  if (whole.empty() || whole.size() > 10)
    return std::nullopt;
  uint64_t value = 0;
  for (char c : whole) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

} // namespace

// E.g. "WMV" matches after ASCII lowering, while "wmvx" or "" fail the length check.
bool IsWindowsMediaExtension(std::string_view extension) {
  if (extension.size() != 3)
    return false;
  std::string lower(extension);
  for (char& c : lower)
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "wmv" || lower == "wma" || lower == "asf";
}

bool UriNamesWindowsMedia(std::string_view uri) {
  if (uri.size() < 7)
    return false;
  const std::string decoded = UrlDecode(uri.substr(7));
  const size_t eq = decoded.find('=');
  CChannelURL channel;
  if (eq == std::string::npos ||
      !channel.Parse(std::string_view(decoded).substr(eq + 1), /*lookup=*/false))
    return false;
  const size_t dot = channel.path().rfind('.');
  return dot != std::string::npos &&
         IsWindowsMediaExtension(std::string_view(channel.path()).substr(dot + 1));
}

std::optional<RtspRange> ParseRtspRange(std::string_view value) {
  if (value.size() < 4)
    return std::nullopt;
  // The prefix is skipped unread, so any 4-character unit is accepted; e.g. "npt=10-20" gives 10
  // to 20, "npt=5-" gives 5 with no end.
  value.remove_prefix(4);
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  RtspRange range;
  const std::optional<uint32_t> start = ParseSeconds(value.substr(0, dash));
  if (!start)
    return std::nullopt;
  range.start = *start;
  const std::string_view end = value.substr(dash + 1);
  if (!end.empty()) {
    range.end = ParseSeconds(end);
    if (!range.end)
      return std::nullopt;
  }
  return range;
}

// E.g. Windows Media mode, start 30, preroll 5: second 25; if only 23 among 25 to 16 is a keyframe
// and 23 < chunk_count, the result is 23 with *moved 2; with none, 25 with *moved 0.
uint32_t PlayStartSecond(bool real_mode, uint32_t start, const StreamMeta& meta,
                         uint32_t chunk_count, uint32_t* moved) {
  *moved = 0;
  if (start == 0)
    return 0;
  if (real_mode)
    return start - 1;
  const uint32_t preroll = meta.preroll_seconds();
  if (start <= preroll)
    return 0;
  const uint32_t second = start - preroll;
  // d < second keeps each candidate at 1 or above.
  for (uint32_t d = 0; d <= 9 && d < second; ++d) {
    const uint32_t candidate = second - d;
    if (candidate < chunk_count && meta.IsKeyframeSecond(candidate)) {
      *moved = d;
      return candidate;
    }
  }
  return second;
}

std::string WindowsMediaTransport(std::string_view segment, std::string_view requested) {
  // A segment name decides first; otherwise, only when the segment holds "stream=", the channel
  // pair the player asked for chooses, tried as 0-1, 2-3, then 4-5.
  const bool numbered = segment.find("stream=") != std::string_view::npos;
  const auto asks = [&](std::string_view channels) {
    return numbered && requested.find(channels) != std::string_view::npos;
  };
  if (segment == "rtx" || asks("interleaved=0-1"))
    return "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=f2bde83e;mode=PLAY";
  if (segment == "audio" || asks("interleaved=2-3"))
    return "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=bedf8d08;mode=PLAY";
  if (segment == "video" || asks("interleaved=4-5"))
    return "RTP/AVP/TCP;unicast;interleaved=4-5;ssrc=bedf8d2d;mode=PLAY";
  return std::string();
}

std::string_view LastPathSegment(std::string_view uri) {
  const size_t slash = uri.rfind('/');
  return slash == std::string_view::npos ? uri : uri.substr(slash + 1);
}

std::vector<uint8_t> RdtEndPacket(uint16_t stream_number, uint16_t next_sequence) {
  // '$', channel 0 and a big-endian length of 11, the 15 bytes minus the 4-byte header; byte 4
  // holds the stream number times four with flag bits, bytes 7-8 the next sequence, the rest stay
  // zero.
  std::vector<uint8_t> p(15, 0);
  p[0] = '$';
  p[1] = 0;
  StoreBE16(&p[2], 11);
  p[4] = static_cast<uint8_t>((stream_number * 4) | 0x82);
  p[5] = 0xFF;
  p[6] = 0x06;
  StoreBE16(&p[7], next_sequence);
  return p;
}

std::string FormatRtspDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // gmtime_r gives UTC, and the fixed name tables keep the text independent of the locale; the
  // modulo keeps each index inside its table.
  gmtime_r(&when, &tm);
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

} // namespace vod
