/*
 * Parses command-line values for servers: a host:port endpoint and a bounded integer. It also
 * applies a named log level to the process-wide log settings.
 */
#include "servers/common/endpointarg.h"

#include <charconv>

#include "engine/base/logging.h"
#include "engine/base/settings.h"

namespace vod::servers {

std::optional<SocketAddress> ParseEndpointArg(const std::string& text) {
  // The last ':' splits host from port; ":8080" gives address 0 and port 8080, because an empty
  // host leaves `ip` at 0.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  const auto port = ParseNumberArg(text.substr(colon + 1), 0, 65535);
  if (!port)
    return std::nullopt;
  uint32_t ip = 0;
  const std::string host = text.substr(0, colon);
  if (!host.empty() && !SocketAddress::StringToIP(host, &ip))
    return std::nullopt;
  return SocketAddress(ip, static_cast<uint16_t>(*port));
}

std::optional<int64_t> ParseNumberArg(const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // `ptr != end` rejects trailing text, so "80x" fails, and with min 0 the text "-1" fails the
  // range check.
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
    return std::nullopt;
  return value;
}

bool ConfigureServerLogging(const std::string& level) {
  const auto parsed = Settings::ParseLogLevel(level);
  // An unknown level returns false and leaves the current settings unchanged.
  if (!parsed)
    return false;
  LogSettings s = LogMessage::Current();
  s.min_severity = *parsed;
  s.debug_threshold = *parsed;
  LogMessage::Configure(s);
  return true;
}

} // namespace vod::servers
