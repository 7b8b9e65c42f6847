// UPnP against a real gateway: miniupnpd runs in a router namespace between a
// "home" namespace, where Tarsel runs with a private address, and a "public"
// namespace. The public side also runs a small STUN server (two addresses,
// two ports): miniupnpd refuses to forward while its WAN address lies in a
// reserved range, unless a STUN check shows that nothing filters in front of
// it.
//
//   pub  203.0.113.2, .3 --- wan0 203.0.113.1  router  lan0 192.168.7.1 --- eth0 192.168.7.2  home
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "engine/base/byteorder.h"
#include "tests/host/tarselhost.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using std::chrono::seconds;

// Where miniupnpd serves its device description on the router's LAN address, matching http_port in
// the config.
constexpr char kRootDesc[] = "http://192.168.7.1:5000/rootDesc.xml";
// The router's WAN address, which the gateway reports as its external address.
constexpr char kExternal[] = "203.0.113.1";

// A STUN binding server that honours CHANGE-REQUEST: it answers from the other
// address and/or port when asked, with the request's source as MAPPED-ADDRESS.
class StunServer {
public:
  explicit StunServer(const test::NetNs& ns) {
    // The destructor writes to this to wake poll and end Serve.
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, &ns] {
      // Only this thread joins the public namespace, where the .2 and .3 addresses exist. ns is
      // held by reference: Lab declares pub_ before stun_, so the server is destroyed first.
      if (ns.Enter() && Bind())
        Serve();
    });
  }
  ~StunServer() {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    // If Bind failed, the thread has already ended, and join still returns.
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
    close(stop_fd_);
  }

private:
  // fds_[2 * ip + port]: ip 0 = .2, 1 = .3; port 0 = 3478, 1 = 3479.
  bool Bind() {
    for (int i = 0; i < 4; ++i) {
      fds_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(3478 + i % 2));
      a.sin_addr.s_addr = htonl(0xCB007102u + static_cast<uint32_t>(i / 2)); // 203.0.113.2/.3
      if (bind(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return false;
    }
    return true;
  }
  void Serve() {
    pollfd p[5];
    for (int i = 0; i < 4; ++i)
      p[i] = {fds_[i], POLLIN, 0};
    p[4] = {stop_fd_, POLLIN, 0};
    // Blocks with no timeout until poll fails or the stop eventfd becomes readable.
    while (poll(p, 5, -1) > 0 && p[4].revents == 0) {
      for (int i = 0; i < 4; ++i) {
        if ((p[i].revents & POLLIN) != 0)
          Answer(i);
      }
    }
  }
  void Answer(int index) {
    uint8_t req[548];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        recvfrom(fds_[index], req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Shorter than the 20-byte header or not a binding request: no answer.
    if (n < 20 || LoadBE16(req) != 0x0001)
      return;
    int change = 0;
    // Each attribute is a 4-byte type-and-length header followed by its value; at + 8 ensures the
    // header and a 4-byte value fit before the value is read.
    for (ssize_t at = 20; at + 8 <= n; at += 4 + LoadBE16(req + at + 2)) {
      if (LoadBE16(req + at) == 0x0003)
        change = static_cast<int>(LoadBE32(req + at + 4));
    }
    // Flag 4 swaps the address and flag 2 the port. A request on fds_[1] (.2, port 3479) with
    // change 6 gives ip 1 and port 0, so the answer leaves from fds_[2], which is .3 port 3478.
    const int ip = (index / 2) ^ ((change & 4) != 0 ? 1 : 0);
    const int port = (index % 2) ^ ((change & 2) != 0 ? 1 : 0);
    uint8_t resp[32] = {};
    StoreBE16(resp, 0x0101);
    // Message length 12 covers one attribute: its 4-byte header plus 8 value bytes after the
    // 20-byte header.
    StoreBE16(resp + 2, 12);
    std::copy(req + 4, req + 20, resp + 4); // cookie and transaction id
    StoreBE16(resp + 20, 0x0001);           // MAPPED-ADDRESS
    StoreBE16(resp + 22, 8);
    // Family 1 is IPv4; the port and address are copied as they sit in sockaddr_in, already in
    // network order.
    resp[25] = 1;
    std::copy(reinterpret_cast<uint8_t*>(&from.sin_port),
              reinterpret_cast<uint8_t*>(&from.sin_port) + 2, resp + 26);
    std::copy(reinterpret_cast<uint8_t*>(&from.sin_addr),
              reinterpret_cast<uint8_t*>(&from.sin_addr) + 4, resp + 28);
    // Sent from the socket chosen above, so the client can see which change was honoured.
    sendto(fds_[2 * ip + port], resp, sizeof(resp), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  int fds_[4] = {-1, -1, -1, -1};
  int stop_fd_ = -1;
  std::thread thread_;
};

// One line of the gateway's port-mapping list, as Listed parses it.
struct Mapping {
  std::string protocol;
  int external = 0;
  std::string client;
  int internal = 0;
  std::string description;
};

// Forwarding, NAT and the chains miniupnpd fills (it does not create them).
constexpr char kRouterSetup[] = R"(set -e
ip addr add 203.0.113.1/24 dev wan0
ip addr add 192.168.7.1/24 dev lan0
ip link set wan0 up
ip link set lan0 up
sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
nft -f - <<'EOF'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
EOF
)";

// Two addresses on the public side give the STUN server its alternate address.
constexpr char kPublicSetup[] = R"(set -e
ip addr add 203.0.113.2/24 dev pub0
ip addr add 203.0.113.3/24 dev pub0
ip link set pub0 up
)";

// The home namespace reaches the outside only through the router.
constexpr char kHomeSetup[] = R"(set -e
ip addr add 192.168.7.2/24 dev eth0
ip link set eth0 up
ip route add default via 192.168.7.1
)";

// STUN points at the lab's own server on the public side. The allow line admits mappings from the
// home network for ports 1024 and up, and the deny line covers everything else. The lease file is
// added at run time because it lives in the lab's folder.
constexpr char kGatewayConfig[] = R"(ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_upnp=yes
enable_natpmp=yes
secure_mode=yes
system_uptime=yes
uuid=3e8f0c2a-5b1d-4e7a-9c3f-0d6b8a2e4f10
upnp_table_name=filter
upnp_nat_table_name=filter
ext_perform_stun=yes
ext_stun_host=203.0.113.2
ext_stun_port=3478
allow 1024-65535 192.168.7.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

// The three namespaces, the STUN server and the gateway, for the whole suite.
class Lab {
public:
  // ready_ is set only when both the wiring and the gateway came up. On destruction the gateway is
  // stopped first, then stun_ and then the namespaces go, in reverse order of declaration.
  Lab() : pub_("pub"), rt_("rt"), home_("home") { ready_ = Wire() && StartGateway(); }
  ~Lab() {
    if (miniupnpd_ > 0) {
      kill(miniupnpd_, SIGTERM);
      int status = 0;
      // A gateway that ignores SIGTERM for ten seconds is killed outright.
      if (!test::WaitExit(miniupnpd_, seconds(10), &status)) {
        kill(miniupnpd_, SIGKILL);
        test::WaitExit(miniupnpd_, seconds(10), &status);
      }
    }
  }

  bool ready() const { return ready_; }
  const test::NetNs& home() const { return home_; }
  std::string GatewayLog() const { return test::ReadFile(folder_.path() + "/miniupnpd.log"); }

private:
  bool Wire() {
    if (!pub_.ok() || !rt_.ok() || !home_.ok())
      return false;
    // Both veth pairs are made in the router, with one end of each moved into its neighbour's
    // namespace, so they must exist before the other scripts configure them.
    const std::string veths = "ip link add wan0 type veth peer name pub0 netns " + pub_.name() +
                              " && ip link add lan0 type veth peer name eth0 netns " + home_.name();
    // Each script starts with set -e, so any failed command gives a nonzero status and Wire
    // returns false.
    return rt_.Exec(veths) == 0 && pub_.Exec(kPublicSetup) == 0 && home_.Exec(kHomeSetup) == 0 &&
           rt_.Exec(kRouterSetup) == 0;
  }

  bool StartGateway() {
    // Started before the gateway, so miniupnpd's STUN check has a server to reach.
    stun_ = std::make_unique<StunServer>(pub_);
    const std::string conf = folder_.path() + "/miniupnpd.conf";
    std::ofstream(conf) << kGatewayConfig << "lease_file=" << folder_.path() << "/leases\n";
    miniupnpd_ = rt_.Spawn(
        {"/usr/sbin/miniupnpd", "-d", "-f", conf, "-P", folder_.path() + "/miniupnpd.pid"}, {},
        folder_.path() + "/miniupnpd.log");
    // Up once it answers with its external address on the home side.
    auto answers = [this] {
      std::string out;
      home_.Exec(std::string("upnpc -u ") + kRootDesc + " -s", &out);
      return out.find(std::string("ExternalIPAddress = ") + kExternal) != std::string::npos;
    };
    // Spawning alone says nothing about readiness; only an answer on the LAN side does.
    return miniupnpd_ > 0 && test::WaitUntil(answers, seconds(30));
  }

  test::NetNs pub_;
  test::NetNs rt_;
  test::NetNs home_;
  test::TempDir folder_;
  std::unique_ptr<StunServer> stun_;
  pid_t miniupnpd_ = -1;
  bool ready_ = false;
};

class UpnpLab : public ::testing::Test {
protected:
  // One lab serves the whole suite. Without root or miniupnpd it is not built, and SetUp then
  // skips each test with the reason.
  static void SetUpTestSuite() {
    if (!test::CanUseNetns() || access("/usr/sbin/miniupnpd", X_OK) != 0)
      return;
    test::SweepStaleNetns();
    lab_ = std::make_unique<Lab>();
  }
  static void TearDownTestSuite() { lab_.reset(); }

  void SetUp() override {
    if (!test::CanUseNetns())
      GTEST_SKIP() << "needs root to create network namespaces";
    if (access("/usr/sbin/miniupnpd", X_OK) != 0)
      GTEST_SKIP() << "miniupnpd is not installed";
    // A lab that was built but did not come up fails each test and shows the gateway's log.
    ASSERT_TRUE(lab_ && lab_->ready()) << "the gateway did not come up:\n"
                                       << (lab_ ? lab_->GatewayLog() : "");
  }

  const test::NetNs& home() const { return lab_->home(); }

  // What the gateway lists, read from the home side.
  std::vector<Mapping> Listed() const {
    std::string out;
    home().Exec(std::string("upnpc -u ") + kRootDesc + " -l", &out);
    std::vector<Mapping> list;
    // Captures the protocol, external port, client address, internal port and description from
    // each listing line.
    static const std::regex line(R"((TCP|UDP)\s+(\d+)->([\d.]+):(\d+)\s+'([^']*)')");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      const std::smatch& m = *it;
      list.push_back({m[1], std::stoi(m[2]), m[3], std::stoi(m[4]), m[5]});
    }
    return list;
  }
  // The returned pointer points into list, so it is valid only while that vector lives.
  static const Mapping* Find(const std::vector<Mapping>& list, const std::string& description) {
    for (const Mapping& m : list)
      if (m.description == description)
        return &m;
    return nullptr;
  }

  static std::unique_ptr<Lab> lab_;
};

std::unique_ptr<Lab> UpnpLab::lab_;

TEST_F(UpnpLab, MapsBothPortsAndRemovesThemAtShutdown) {
  test::TarselHost host(FAKE_VOD_LIB);
  ASSERT_TRUE(host.Start(home()));
  ASSERT_TRUE(test::WaitUntil([&] { return HostReady(home()); }, seconds(60))) << host.Log();

  const auto listed = Listed();
  const Mapping* tcp = Find(listed, "Vondrel TCP");
  const Mapping* udp = Find(listed, "Vondrel UDP");
  ASSERT_TRUE(tcp && udp) << lab_->GatewayLog();
  EXPECT_EQ(tcp->protocol, "TCP");
  EXPECT_EQ(tcp->external, 8100);
  EXPECT_EQ(tcp->client, "192.168.7.2");
  EXPECT_EQ(tcp->internal, 8100);
  EXPECT_EQ(udp->protocol, "UDP");
  EXPECT_EQ(udp->external, 7100);
  EXPECT_EQ(udp->internal, 7100);
  // The engine is told the gateway's external address and the external TCP port.
  EXPECT_EQ(host.Record().back(), "SetUPNPInfo 1 '203.0.113.1' 8100");
  EXPECT_NE(host.Log().find("外网IP:203.0.113.1TCP PORT:8100"), std::string::npos);
  EXPECT_NE(host.Log().find("外网IP: 203.0.113.1 UDP PORT: 7100"), std::string::npos);

  EXPECT_EQ(host.Stop(), 0);
  const auto after = Listed();
  EXPECT_FALSE(Find(after, "Vondrel TCP"));
  EXPECT_FALSE(Find(after, "Vondrel UDP"));
  EXPECT_NE(host.Log().find("###upnp### 端口8100已被删除。"), std::string::npos);
  EXPECT_NE(host.Log().find("###upnp### 端口7100已被删除。"), std::string::npos);
}

TEST_F(UpnpLab, PortHeldByAnotherProgramMovesToARandomPort) {
  // Another client's mapping takes external TCP port 8100 first, pointing at port 9999 of the home
  // address.
  const std::string add =
      std::string("upnpc -u ") + kRootDesc + " -e other -a 192.168.7.2 9999 8100 TCP";
  ASSERT_EQ(home().Exec(add), 0);
  test::TarselHost host(FAKE_VOD_LIB);
  ASSERT_TRUE(host.Start(home()));
  ASSERT_TRUE(test::WaitUntil([&] { return HostReady(home()); }, seconds(60))) << host.Log();

  const auto listed = Listed();
  const Mapping* ours = Find(listed, "Vondrel TCP");
  ASSERT_TRUE(ours) << host.Log();
  // The external port has moved, but it still forwards to the engine's own port 8100.
  EXPECT_NE(ours->external, 8100);
  EXPECT_EQ(ours->internal, 8100);
  EXPECT_EQ(host.Record().back(), "SetUPNPInfo 1 '203.0.113.1' " + std::to_string(ours->external));
  EXPECT_NE(
      host.Log().find("已被其它应用程序使用随机产生新的端口" + std::to_string(ours->external)),
      std::string::npos);

  // Only our mappings go at shutdown.
  EXPECT_EQ(host.Stop(), 0);
  const auto after = Listed();
  EXPECT_FALSE(Find(after, "Vondrel TCP"));
  EXPECT_TRUE(Find(after, "other"));
  // The suite shares one gateway, so the other mapping is removed for the tests that follow.
  home().Exec(std::string("upnpc -u ") + kRootDesc + " -d 8100 TCP");
}

// The real engine behind the gateway: its own ports are mapped and it is
// told so.
TEST_F(UpnpLab, RealEngineHearsOfTheMapping) {
  test::TarselHost host(REAL_VOD_LIB);
  ASSERT_TRUE(host.Start(home()));
  ASSERT_TRUE(test::WaitUntil([&] { return HostReady(home()); }, seconds(60))) << host.Log();
  const std::string log = host.Log();
  std::smatch tcp_port, udt_port;
  // The real engine picks its own ports, so they are read from its log.
  ASSERT_TRUE(std::regex_search(log, tcp_port, std::regex("TCP VOD LISTEN PORT: (\\d+)"))) << log;
  ASSERT_TRUE(std::regex_search(log, udt_port, std::regex("UDT VOD LISTEN PORT: (\\d+)"))) << log;
  EXPECT_NE(
      log.find("VOD FORWARD " + udt_port[1].str() + " AND " + tcp_port[1].str() + " SUCCESSFULLY"),
      std::string::npos)
      << log;
  const auto listed = Listed();
  const Mapping* tcp = Find(listed, "Vondrel TCP");
  const Mapping* udp = Find(listed, "Vondrel UDP");
  ASSERT_TRUE(tcp && udp);
  EXPECT_EQ(tcp->internal, std::stoi(tcp_port[1]));
  EXPECT_EQ(udp->internal, std::stoi(udt_port[1]));

  EXPECT_EQ(host.Stop(), 0) << host.Log();
  EXPECT_FALSE(Find(Listed(), "Vondrel TCP"));
  EXPECT_FALSE(Find(Listed(), "Vondrel UDP"));
}

} // namespace
} // namespace vod
