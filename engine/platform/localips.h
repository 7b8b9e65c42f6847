// The machine's own IPv4 addresses, as the engine chooses its local IP from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vod {

struct LocalIpList {
  std::vector<uint32_t> ips; // host byte order, interface order
  int error = 0;             // resolver error of the fallback lookup, 0 when none
};

// Addresses of the interfaces that are up and not loopback; when there is none,
// whatever the resolver answers for the host's own name. Any thread; blocks only
// in the fallback lookup.
LocalIpList GetLocalIps();

} // namespace vod
