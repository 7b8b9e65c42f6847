/*
 * Tests the rules that take two peers' address records and decide which side dials, which side
 * waits, and which address the dialler aims at. They also cover the ordering that breaks ties
 * between two peers that could both dial, and the check on targets named in a relayed connect
 * order. Addr and Record build the records. Each test runs a table of cases through one function
 * and tags any failure with the case's name.
 */
#include "engine/wire/connectstrategy.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

SocketAddress Addr(const char* ip, uint16_t port) {
  return SocketAddress(ip, port);
}

// Only local, global and the UPnP flag are set; proxy, UPnP address and NAT type keep their
// defaults, so no case here depends on them.
CPeerAddrInfo Record(SocketAddress local, SocketAddress global, bool upnp = false) {
  CPeerAddrInfo r;
  r.local = local;
  r.global = global;
  r.upnp_mapped = upnp;
  return r;
}

// Each case checks both the chosen row and the target, so a plan that picks the right row but aims
// at the wrong address still fails.
TEST(ConnectStrategyTest, FirstMatchingRowAndTarget) {
  // Open = local IP equals global IP (no NAT) or UPnP mapped.
  const CPeerAddrInfo open_low = Record(Addr("1.1.1.1", 7100), Addr("1.1.1.1", 7100));
  const CPeerAddrInfo open_high = Record(Addr("9.9.9.9", 7100), Addr("9.9.9.9", 7100));
  // natted_a and natted_b sit behind different global IPs, so they count as two separate NATs.
  const CPeerAddrInfo natted_a = Record(Addr("192.168.1.2", 8100), Addr("5.5.5.5", 7100));
  const CPeerAddrInfo natted_b = Record(Addr("192.168.2.2", 8100), Addr("6.6.6.6", 7100));
  // mapped_b has the same addresses as natted_b; the UPnP flag alone moves it from the punch row
  // to the open-partner row.
  const CPeerAddrInfo mapped_b = Record(Addr("192.168.2.2", 8100), Addr("6.6.6.6", 7100), true);
  const CPeerAddrInfo lan_low = Record(Addr("192.168.1.2", 8100), Addr("5.5.5.5", 7100));
  const CPeerAddrInfo lan_high = Record(Addr("192.168.1.9", 8100), Addr("5.5.5.5", 7101));
  struct Case {
    const char* name;
    CPeerAddrInfo self;
    CPeerAddrInfo partner;
    ConnectRow row;
    SocketAddress target;
  } cases[] = {
      {"both open, self ranks above", open_high, open_low, ConnectRow::kRankedWait,
       open_low.global},
      {"both open, partner not below", open_low, open_high, ConnectRow::kRankedConnect,
       open_high.global},
      {"same NAT, self ranks above", lan_high, lan_low, ConnectRow::kRankedWait, lan_low.local},
      {"same NAT, partner not below", lan_low, lan_high, ConnectRow::kRankedConnect,
       lan_high.local},
      {"only the partner open", natted_a, open_low, ConnectRow::kOpenPartnerConnect,
       open_low.global},
      {"UPnP mapping counts as open", natted_a, mapped_b, ConnectRow::kOpenPartnerConnect,
       mapped_b.global},
      {"neither open", natted_a, natted_b, ConnectRow::kPunch, natted_b.global},
      {"only self open", open_low, natted_b, ConnectRow::kReverseWait, natted_b.global},
  };
  for (const Case& c : cases) {
    // PlanConnect is called with our own record first, so swapping the arguments flips kRankedWait
    // and kRankedConnect.
    const ConnectPlan plan = PlanConnect(c.self, c.partner);
    EXPECT_EQ(plan.row, c.row) << c.name;
    EXPECT_EQ(plan.target, c.target) << c.name;
  }
}

// RanksAbove(self, partner) is true only when self is strictly greater. Identical records give
// false, so exactly one of two distinct peers can rank above the other.
TEST(ConnectStrategyTest, RankingComparesFourFieldsUnsigned) {
  // The base record uses the same address for local and global, so each case below changes a
  // single field and shows that one lower field is enough.
  const CPeerAddrInfo base = Record(Addr("10.0.0.1", 1000), Addr("10.0.0.1", 1000));
  struct Case {
    const char* name;
    CPeerAddrInfo partner;
    bool self_above;
  } cases[] = {
      {"identical records", base, false},
      {"partner higher everywhere", Record(Addr("10.0.0.2", 1001), Addr("10.0.0.2", 1001)), false},
      // 200.x has the top bit set: a signed comparison would rank it lowest.
      {"partner IP with top bit set", Record(Addr("200.0.0.1", 1000), Addr("200.0.0.1", 1000)),
       false},
      {"partner global port lower", Record(Addr("10.0.0.1", 1000), Addr("10.0.0.1", 999)), true},
      {"partner local port lower", Record(Addr("10.0.0.1", 999), Addr("10.0.0.1", 1000)), true},
      {"partner local IP lower", Record(Addr("10.0.0.0", 1000), Addr("10.0.0.1", 1000)), true},
      {"partner global IP lower", Record(Addr("10.0.0.1", 1000), Addr("9.0.0.1", 1000)), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RanksAbove(base, c.partner), c.self_above) << c.name;
}

// A relayed connect order names the requester's record; only its global
// address is the tracker's observation.
TEST(ConnectStrategyTest, RelayedTargetsStayWhereTheTrackerSawTheRequester) {
  const CPeerAddrInfo self = Record(Addr("192.168.1.2", 8100), Addr("5.5.5.5", 7100));
  const CPeerAddrInfo away = Record(Addr("10.0.0.7", 8100), Addr("6.6.6.6", 7100));
  const CPeerAddrInfo same_nat = Record(Addr("192.168.1.9", 8100), Addr("5.5.5.5", 7101));
  // A target is allowed in two cases only: it is on the requester's observed global IP with a
  // non-zero port, or it is a private LAN address while the requester shares our global IP. A zero
  // global address of our own, loopback, a public address claimed as LAN, and port 0 are all
  // refused.
  const struct {
    const char* name;
    CPeerAddrInfo self;
    CPeerAddrInfo requester;
    SocketAddress target;
    bool allowed;
  } cases[] = {
      {"its observed address", self, away, away.global, true},
      {"another port of its observed IP", self, away, Addr("6.6.6.6", 8100), true},
      {"a claimed UPnP address elsewhere", self, away, Addr("7.7.7.7", 80), false},
      {"its LAN address from another NAT", self, away, away.local, false},
      {"a LAN address behind our NAT", self, same_nat, same_nat.local, true},
      {"a public address claimed as LAN", self, same_nat, Addr("8.8.8.8", 53), false},
      {"loopback claimed as LAN", self, same_nat, Addr("127.0.0.1", 29180), false},
      {"no global address of our own", Record(Addr("192.168.1.2", 8100), Addr("0.0.0.0", 0)),
       Record(Addr("192.168.1.9", 8100), Addr("0.0.0.0", 0)), Addr("192.168.1.9", 8100), false},
      {"nowhere", self, away, Addr("6.6.6.6", 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RelayedTargetAllowed(c.self, c.requester, c.target), c.allowed) << c.name;
}

} // namespace
} // namespace vod
