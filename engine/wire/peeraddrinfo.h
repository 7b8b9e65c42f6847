// A peer's reachability record: how it can be reached from the LAN, from the
// internet as the tracker saw it, through its tracker, and through a UPnP
// mapping. The engine keeps its own in CVodApp; partners' arrive in messages.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/socketaddress.h"

namespace vod {

struct CPeerAddrInfo {
  SocketAddress local;  // LAN IP and TCP listening port
  SocketAddress global; // as the tracker saw this peer
  SocketAddress proxy;  // the tracker this peer is attached to
  SocketAddress upnp;   // external address mapped by UPnP
  bool upnp_mapped = false;
  int32_t reserved = 0;
  uint32_t nat_type = 0;

  // True when the peer is not behind a NAT (the tracker saw its LAN address)
  // or is UPnP mapped: a connection to it can be opened from outside.
  bool IsReachable() const { return global.ip() == local.ip() || upnp_mapped; }

  // "[L(ip:port), G(ip:port), P(ip:port)]" for log lines.
  std::string ToString() const {
    return "[L(" + Text(local) + "), G(" + Text(global) + "), P(" + Text(proxy) + ")]";
  }

private:
  static std::string Text(const SocketAddress& a) {
    return SocketAddress::IPToString(a.ip()) + ":" + std::to_string(a.port());
  }
};

} // namespace vod
