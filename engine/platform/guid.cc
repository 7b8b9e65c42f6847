/*
 * Fills the sixteen bytes from getrandom, retrying interrupted calls and continuing after short
 * reads, then stamps the version and variant bits; any other failure yields nothing.
 */
#include "engine/platform/guid.h"

#include <cerrno>
#include <sys/random.h>

namespace vod {

std::optional<Guid> CreateGuid() {
  Guid g{};
  size_t got = 0;
  while (got < g.size()) {
    const ssize_t n = getrandom(g.data() + got, g.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40); // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80); // RFC 4122 variant
  return g;
}

} // namespace vod
