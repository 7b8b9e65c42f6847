// The pure decisions of an RTSP session, kept apart from its sockets and
// cache so that each can be checked with a table: where a PLAY starts, how a
// Windows Media SETUP is answered, the end-of-stream packets, and the small
// text helpers of the answers.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

struct StreamMeta;

// A PLAY's "Range" in whole seconds; no end means "to the last second".
struct RtspRange {
  uint32_t start = 0;
  std::optional<uint32_t> end;
};

// Parses a Range value: a 4-character unit prefix ("npt="), then a decimal
// start in seconds (fractions dropped), "-" and an optional end. None for a
// value too short for the prefix, without "-", or with a start or end that is
// not a non-negative number below 2^32.
std::optional<RtspRange> ParseRtspRange(std::string_view value);

// Where sending starts for a PLAY from `start`:
// 0 for a start of 0; start - 1 in Real mode; in Windows Media mode 0 while
// start <= preroll, else start - preroll moved back to the nearest second at
// most 9 before it (never below 1, only seconds below `chunk_count`) whose
// index entry flags a keyframe. *moved says how far it was moved back.
uint32_t PlayStartSecond(bool real_mode, uint32_t start, const StreamMeta& meta,
                         uint32_t chunk_count, uint32_t* moved);

// The Transport a Windows Media SETUP of path segment `segment` is answered
// with, given the player's Transport `requested`; "" when none fits.
std::string WindowsMediaTransport(std::string_view segment, std::string_view requested);

// Whether a file's extension (after its last ".") is a Windows Media one:
// "wmv", "wma" or "asf", in any case.
bool IsWindowsMediaExtension(std::string_view extension);

// Whether the RTSP URI of a request (rtsp://host:port/...?url=<channel URL>)
// names a Windows Media file. False for anything that does not parse; looks
// no host name up.
bool UriNamesWindowsMedia(std::string_view uri);

// The text after the last "/" of `uri` (all of it without one).
std::string_view LastPathSegment(std::string_view uri);

// A Real end packet of one stream: 15 bytes, interleaved on channel 0.
std::vector<uint8_t> RdtEndPacket(uint16_t stream_number, uint16_t next_sequence);

// "%a, %d %b %Y %H:%M:%S GMT" in UTC with English names, whatever the locale.
std::string FormatRtspDate(std::time_t when);

// The Real mode's next sequence number from `seq`: above 65279 it wraps to 0.
inline uint16_t RealSequence(uint16_t seq) {
  return seq > 65279 ? 0 : seq;
}

} // namespace vod
