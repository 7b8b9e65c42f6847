/*
 * Collects the machine's IPv4 addresses. It first reads the interface list, keeping interfaces
 * that are up and not loopback. Only when that yields none does it ask the resolver for the host
 * name's addresses and report the resolver's error code.
 */
#include "engine/platform/localips.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace vod {
namespace {

std::vector<uint32_t> InterfaceIps() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
      continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    out.push_back(ntohl(sin->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

LocalIpList HostNameIps() {
  LocalIpList result;
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even when the name is
  // truncated.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
    return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  for (addrinfo* it = res; it != nullptr; it = it->ai_next) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    result.ips.push_back(ntohl(sin->sin_addr.s_addr));
  }
  freeaddrinfo(res);
  return result;
}

} // namespace

LocalIpList GetLocalIps() {
  LocalIpList result;
  result.ips = InterfaceIps();
  // The interface list wins whenever it has an address, so error stays 0 and no blocking lookup
  // happens.
  if (!result.ips.empty())
    return result;
  return HostNameIps();
}

} // namespace vod
