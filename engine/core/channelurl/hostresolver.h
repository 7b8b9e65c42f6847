// Name lookups for channel URLs, bounded in time.
//
// A channel URL is parsed on the engine's main thread, and its host names come
// from the player's request. A lookup that hangs (an unreachable name server,
// a name made to stall) must not freeze every other player, so the system
// resolver runs on a helper thread and the caller waits at most a fixed time;
// a lookup that is late counts as failed (the caller then falls back to its
// cached answer) and finishes in the background on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vod {

// Fills `ips` (host byte order, resolver order) with the IPv4 addresses of
// `host`; false when the name does not resolve.
using NameLookup = std::function<bool(const std::string& host, std::vector<uint32_t>* ips)>;

class CHostResolver {
public:
  // Longest time a caller waits for one lookup.
  static constexpr std::chrono::milliseconds kLookupTimeout{2000};
  // Most late lookups still running in the background; past it a new lookup
  // fails at once rather than piling up helper threads.
  static constexpr int kMaxBackgroundLookups = 8;

  // The system resolver (getaddrinfo, IPv4 only), blocking. Any thread.
  static bool SystemLookup(const std::string& host, std::vector<uint32_t>* ips);

  // Runs `lookup` for `host` on a helper thread and waits up to `timeout`.
  // True with the addresses when it answered in time; false when it failed,
  // was late, or too many late lookups are still running. Any thread; blocks
  // the caller at most `timeout`.
  static bool LookupWithTimeout(const std::string& host, std::vector<uint32_t>* ips,
                                const NameLookup& lookup = SystemLookup,
                                std::chrono::milliseconds timeout = kLookupTimeout);

  // Late lookups still running (tests).
  static int BackgroundLookupsForTesting();
};

} // namespace vod
