// Text forms, comparison and resolution of SocketAddress.
#include "engine/base/socketaddress.h"

#include <netinet/in.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/logcapture.h"

namespace vod {
namespace {

using test::LogCapture;

TEST(SocketAddressTest, StringToIPAcceptsOnlyStrictDottedDecimal) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  };
  const Case cases[] = {
      {"0.0.0.0", true, 0},
      {"127.0.0.1", true, 0x7F000001},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"58.60.1.2", true, 0x3A3C0102},
      {"256.0.0.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {"01.2.3.4", false, 0}, // octal elsewhere: refused rather than guessed
      {"1.2.3.4 ", false, 0},
      {"1.2.3.1234", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"localhost", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Seeded with a marker value so the check below can show that a refused text leaves the output
    // untouched rather than zeroing it.
    uint32_t ip = 0xDEADBEEF;
    EXPECT_EQ(SocketAddress::StringToIP(c.text, &ip), c.ok);
    EXPECT_EQ(ip, c.ok ? c.ip : 0xDEADBEEF);
  }
}

TEST(SocketAddressTest, TextForms) {
  struct Case {
    SocketAddress addr;
    std::string ip_text;
    std::string text;
  };
  const Case cases[] = {
      {SocketAddress(0x3A3C0102, 80), "58.60.1.2", "58.60.1.2:80"},
      {SocketAddress("media.example", 80), "0.0.0.0", "media.example:80"},
      {SocketAddress("10.1.2.3", 29180), "10.1.2.3", "10.1.2.3:29180"},
      {SocketAddress(), "0.0.0.0", "0.0.0.0:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.addr.IPToString(), c.ip_text);
    EXPECT_EQ(c.addr.ToString(), c.text);
  }
  EXPECT_EQ(SocketAddress::IPToString(0xC0A80105), "192.168.1.5");
}

TEST(SocketAddressTest, DottedTextNeedsNoLookupAndNamesStayUnresolved) {
  LogCapture log;
  // Even with resolve set, dotted text is only parsed; the log check below expects no "resolved
  // to" line.
  SocketAddress dotted("192.168.0.2", 1, /*resolve=*/true);
  EXPECT_EQ(dotted.ip(), 0xC0A80002u);
  EXPECT_FALSE(dotted.IsUnresolved());
  SocketAddress named("media.example", 1);
  EXPECT_TRUE(named.IsUnresolved());
  EXPECT_TRUE(named.IsAnyIP());
  EXPECT_EQ(log.text().find("resolved to"), std::string::npos); // no lookup was made
}

TEST(SocketAddressTest, ResolutionOfLocalNamesAndFailures) {
  LogCapture log;
  SocketAddress local("localhost", 80, /*resolve=*/true);
  EXPECT_EQ(local.ip(), 0x7F000001u);
  EXPECT_EQ(local.ToString(), "localhost:80");
  // A 64-character label is refused by the resolver itself, so the failure
  // needs no name server (and sends nothing off this machine).
  const std::string bad = std::string(64, 'a') + ".invalid";
  // Built without resolving, so the failing lookup happens only in the Resolve call, which must
  // leave the IP at 0 and log both the error and the zero result.
  SocketAddress failed(bad, 80);
  EXPECT_FALSE(failed.Resolve());
  EXPECT_EQ(failed.ip(), 0u);
  EXPECT_TRUE(failed.IsUnresolved());
  const std::string text = log.text();
  EXPECT_NE(text.find("localhost resolved to 127.0.0.1"), std::string::npos);
  EXPECT_NE(text.find("gethostbyname error: "), std::string::npos);
  EXPECT_NE(text.find(bad + " resolved to 0.0.0.0"), std::string::npos);
}

// Each class boundary from both sides: the engine, the host and UPnP all
// decide with this one rule.
TEST(SocketAddressTest, PrivateAddressClassesAtTheirEdges) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"0.0.0.0", true},          {"0.0.0.1", false},         {"9.255.255.255", false},
      {"10.0.0.0", true},         {"10.255.255.255", true},   {"11.0.0.0", false},
      {"126.255.255.255", false}, {"127.0.0.1", true},        {"128.0.0.0", false},
      {"172.15.255.255", false},  {"172.16.0.0", true},       {"172.31.255.255", true},
      {"172.32.0.0", false},      {"192.167.255.255", false}, {"192.168.0.0", true},
      {"192.168.255.255", true},  {"192.169.0.0", false},     {"58.60.1.2", false},
  };
  for (const Case& c : cases) {
    uint32_t ip = 0;
    ASSERT_TRUE(SocketAddress::StringToIP(c.ip, &ip)) << c.ip;
    EXPECT_EQ(SocketAddress::IsPrivateIP(ip), c.is_private) << c.ip;
  }
  const uint32_t lan = 0xC0A80105;    // 192.168.1.5
  const uint32_t other = 0x0A000002;  // 10.0.0.2
  const uint32_t global = 0x3A3C0102; // 58.60.1.2
  // With only private candidates the first one listed wins, any global address is preferred over
  // private ones, and an empty list yields 0.
  EXPECT_EQ(SocketAddress::ChooseLocalIP({lan, other}), lan);
  EXPECT_EQ(SocketAddress::ChooseLocalIP({lan, global, other}), global);
  EXPECT_EQ(SocketAddress::ChooseLocalIP({}), 0u);
}

TEST(SocketAddressTest, EqualityAndOrdering) {
  const SocketAddress ip1(0x01020304, 80);
  const SocketAddress ip1_other_port(0x01020304, 81);
  const SocketAddress ip2(0x01020305, 1);
  const SocketAddress name_a("a.example", 80);
  const SocketAddress name_b("b.example", 80);
  const SocketAddress ip1_named("1.2.3.4", 80); // host text kept, IP decides
  // Nonzero IPs decide equality with the port, whatever host text is kept, while two names with IP
  // 0 differ by their text.
  EXPECT_EQ(ip1, ip1_named);
  EXPECT_NE(ip1, ip1_other_port);
  EXPECT_NE(name_a, name_b);
  EXPECT_EQ(name_a, SocketAddress("a.example", 80));
  EXPECT_LT(ip1, ip1_other_port);
  // Port 81 sorts before port 1 here because the IP is compared first: 0x01020304 is below
  // 0x01020305.
  EXPECT_LT(ip1_other_port, ip2);
  EXPECT_LT(name_a, name_b);
  EXPECT_LT(name_b, ip1); // IP 0 sorts first
  EXPECT_FALSE(ip1 < ip1_named);
  EXPECT_FALSE(ip1_named < ip1);
}

TEST(SocketAddressTest, SockAddrRoundTripInNetworkOrder) {
  sockaddr_in sin;
  // ToSockAddr converts the host-order port and IP to network order, checked against htons and
  // htonl.
  SocketAddress(0x7F000001, 29180).ToSockAddr(&sin);
  EXPECT_EQ(sin.sin_family, AF_INET);
  EXPECT_EQ(sin.sin_port, htons(29180));
  EXPECT_EQ(sin.sin_addr.s_addr, htonl(0x7F000001));
  // An unresolved name has IP 0, so the socket address gets INADDR_ANY.
  SocketAddress("unresolved.example", 5).ToSockAddr(&sin);
  EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_ANY));

  sin.sin_addr.s_addr = htonl(0x0A000003);
  sin.sin_port = htons(8100);
  SocketAddress back("old.example", 1);
  // FromSockAddr converts back to host order and clears the old host text.
  back.FromSockAddr(sin);
  EXPECT_EQ(back.ip(), 0x0A000003u);
  EXPECT_EQ(back.port(), 8100);
  EXPECT_TRUE(back.hostname().empty());
}

} // namespace
} // namespace vod
