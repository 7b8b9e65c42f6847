/*
 * Chooses how to reach a partner from the two address records alone. PlanConnect picks the table
 * row from reachability and whether the global IPs match. RanksAbove breaks the tie when both
 * sides could connect, and ConnectTarget chooses the partner's local or global address.
 */
#include "engine/wire/connectstrategy.h"

namespace vod {

bool RanksAbove(const CPeerAddrInfo& self, const CPeerAddrInfo& partner) {
  const bool partner_not_below =
      partner.global.ip() >= self.global.ip() && partner.global.port() >= self.global.port() &&
      partner.local.ip() >= self.local.ip() && partner.local.port() >= self.local.port();
  // Two identical records make neither side rank above the other, so both get kRankedConnect.
  return !partner_not_below;
}

SocketAddress ConnectTarget(const CPeerAddrInfo& self, const CPeerAddrInfo& partner) {
  return partner.global.ip() == self.global.ip() ? partner.local : partner.global;
}

ConnectPlan PlanConnect(const CPeerAddrInfo& self, const CPeerAddrInfo& partner) {
  const bool open_partner = partner.IsReachable();
  const bool open_self = self.IsReachable();
  const bool same_nat = partner.global.ip() == self.global.ip();
  // The target is computed once for every row; only the row depends on the branches below.
  ConnectPlan plan{ConnectRow::kPunch, ConnectTarget(self, partner)};
  if ((open_partner && open_self) || same_nat)
    plan.row = RanksAbove(self, partner) ? ConnectRow::kRankedWait : ConnectRow::kRankedConnect;
  else if (open_partner)
    plan.row = ConnectRow::kOpenPartnerConnect;
  else if (!open_self)
    plan.row = ConnectRow::kPunch;
  else
    plan.row = ConnectRow::kReverseWait;
  return plan;
}

bool RelayedTargetAllowed(const CPeerAddrInfo& self, const CPeerAddrInfo& requester,
                          const SocketAddress& target) {
  if (target.ip() == 0 || target.port() == 0)
    return false;
  if (target.ip() == requester.global.ip())
    return true;
  const bool loopback = (target.ip() >> 24) == 127;
  // Past the requester's own IP, a target is accepted only when both sides share a nonzero global
  // IP and it is a private, non-loopback address.
  return requester.global.ip() == self.global.ip() && self.global.ip() != 0 && !loopback &&
         SocketAddress::IsPrivateIP(target.ip());
}

} // namespace vod
