// Command-line helpers shared by the outside servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/socketaddress.h"

namespace vod::servers {

// "a.b.c.d:port" or ":port" (any address) to an address; none for anything
// else (names are not looked up: a server binds and answers with IPv4
// addresses only).
std::optional<SocketAddress> ParseEndpointArg(const std::string& text);
// A decimal number within [min, max]; none otherwise.
std::optional<int64_t> ParseNumberArg(const std::string& text, int64_t min, int64_t max);
// Sends log lines at `level` ("info", "error", ...) and above to standard
// error; false for an unknown level.
bool ConfigureServerLogging(const std::string& level);

} // namespace vod::servers
