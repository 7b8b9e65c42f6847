// The choice of how to open a UDT connection to a partner: directly, by
// asking the partner (through its proxy) to connect back, or by hole punching
// with both sides connecting at once. Pure functions of the two address
// records, so that the table is tested on its own.
#pragma once

#include "engine/base/socketaddress.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

// The rows of the decision table, first match wins. open(x) = the record is
// reachable (no NAT, or UPnP mapped); "same NAT" = equal global IPs.
enum class ConnectRow {
  // (open(P) and open(S)) or same NAT, S ranks above P: the partner is asked
  // (NAT_CONNECT_REQUEST) and we wait for it.
  kRankedWait = 1,
  // (open(P) and open(S)) or same NAT, S does not rank above P: connect.
  kRankedConnect = 2,
  // open(P), not open(S): connect.
  kOpenPartnerConnect = 3,
  // neither open: NAT_NOTIFY to the partner's proxy, then connect (punch).
  kPunch = 4,
  // not open(P), open(S): NAT_CONNECT_REQUEST and wait.
  kReverseWait = 5,
};

struct ConnectPlan {
  ConnectRow row;
  // Where the connection goes: P's local address behind the same NAT, else
  // P's global address.
  SocketAddress target;
};

// S ranks above P unless P's global IP, global port, local IP and local port
// are each >= S's (unsigned comparisons). Any thread.
bool RanksAbove(const CPeerAddrInfo& self, const CPeerAddrInfo& partner);
// The address to connect to for `partner` as seen from `self`.
SocketAddress ConnectTarget(const CPeerAddrInfo& self, const CPeerAddrInfo& partner);
// The first matching row and the target. Any thread.
ConnectPlan PlanConnect(const CPeerAddrInfo& self, const CPeerAddrInfo& partner);

// Whether a connection asked for through the tracker (NAT_CONNECT) may go to
// `target`, chosen from the requester's record. Only the record's global
// address is the tracker's own observation; the rest is what the requester
// says, so the target must be on the IP the tracker saw, or, when that IP is
// ours too (the same NAT), on a private LAN address (never loopback or 0).
// Any thread.
bool RelayedTargetAllowed(const CPeerAddrInfo& self, const CPeerAddrInfo& requester,
                          const SocketAddress& target);

} // namespace vod
