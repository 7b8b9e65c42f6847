// The lab itself: addressing and routing, the routers' NAT and inbound drop
// that hole punching relies on, the symmetric NAT of negative tests, parallel
// labs, and clean teardown.
#include "tests/support/netlab/netlab.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/base/socketaddress.h"
#include "tests/support/waituntil.h"

namespace vod::test {
namespace {

// A UDP socket bound inside a namespace; used from the test thread.
class LabSocket {
public:
  LabSocket(const NetLab& lab, const std::string& ns, uint16_t port) {
    fd_ = lab.Call(ns, [port] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      SocketAddress(0, port).ToSockAddr(&a);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }
  ~LabSocket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void SendTo(const std::string& ip, uint16_t port, char tag) {
    sockaddr_in a{};
    SocketAddress(ip, port).ToSockAddr(&a);
    ::sendto(fd_, &tag, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // Tags received so far, with the last sender.
  std::string Received(SocketAddress* from = nullptr) {
    char c;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    while (::recvfrom(fd_, &c, 1, 0, reinterpret_cast<sockaddr*>(&a), &len) == 1) {
      tags_ += c;
      last_.FromSockAddr(a);
    }
    if (from != nullptr)
      *from = last_;
    return tags_;
  }

private:
  int fd_ = -1;
  std::string tags_;
  SocketAddress last_;
};

class NetLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!NetLab::Available(&why))
      GTEST_SKIP() << "network lab unavailable: " << why;
  }
};

TEST_F(NetLabTest, NatHomesPunchAndDropUnsolicited) {
  NetLab lab;
  ASSERT_TRUE(lab.ok());
  const NetLab::Node* pub = lab.AddPublicHost("pub");
  const NetLab::Node* pub2 = lab.AddPublicHost("pub2");
  const NetLab::Home* a = lab.AddHome("a");
  const NetLab::Home* b = lab.AddHome("b");
  const NetLab::Home* sym = lab.AddHome("s", NetLab::NatKind::kSymmetric);
  ASSERT_TRUE(pub && pub2 && a && b && sym);
  EXPECT_EQ(a->host.ip, "192.168.1.2");
  EXPECT_EQ(b->router.ip, "203.0.113.101");

  LabSocket on_pub(lab, pub->ns, 5000), on_pub2(lab, pub2->ns, 5000);
  LabSocket on_a(lab, a->host.ns, 40000), on_b(lab, b->host.ns, 40001);
  LabSocket on_sym(lab, sym->host.ns, 40002);
  ASSERT_TRUE(on_pub.ok() && on_pub2.ok() && on_a.ok() && on_b.ok() && on_sym.ok());

  // Unsolicited inbound is dropped; the host's own flow keeps its port and
  // its replies come back.
  on_pub.SendTo(a->router.ip, 40000, 'u');
  on_a.SendTo(pub->ip, 5000, 'o');
  SocketAddress seen;
  ASSERT_TRUE(WaitUntil([&] { return on_pub.Received(&seen) == "o"; }));
  EXPECT_EQ(seen, SocketAddress(a->router.ip, 40000));
  on_pub.SendTo(a->router.ip, 40000, 'r');
  ASSERT_TRUE(WaitUntil([&] { return !on_a.Received().empty(); }));
  EXPECT_EQ(on_a.Received(), "r"); // never the unsolicited 'u' sent before

  // Two cone homes punch through: both send, both receive.
  ASSERT_TRUE(WaitUntil([&] {
    on_a.SendTo(b->router.ip, 40001, 'a');
    on_b.SendTo(a->router.ip, 40000, 'b');
    return on_a.Received().find('b') != std::string::npos &&
           on_b.Received().find('a') != std::string::npos;
  }));

  // A symmetric home shows a different public port to each destination.
  on_sym.SendTo(pub->ip, 5000, 's');
  on_sym.SendTo(pub2->ip, 5000, 's');
  SocketAddress via_pub, via_pub2;
  ASSERT_TRUE(WaitUntil([&] {
    return on_pub.Received(&via_pub).find('s') != std::string::npos &&
           on_pub2.Received(&via_pub2).find('s') != std::string::npos;
  }));
  EXPECT_EQ(via_pub.IPToString(), sym->router.ip);
  EXPECT_NE(via_pub.port(), via_pub2.port());
}

TEST_F(NetLabTest, ParallelLabsAndTeardown) {
  std::string prefix;
  {
    NetLab one, two;
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_NE(one.prefix(), two.prefix());
    const NetLab::Home* h1 = one.AddHome("h");
    const NetLab::Home* h2 = two.AddHome("h"); // same names, other lab
    ASSERT_TRUE(h1 && h2);
    EXPECT_EQ(h1->host.ip, h2->host.ip);
    std::string out;
    EXPECT_EQ(one.Exec(h1->host.ns, "ip -4 -o addr show dev eth0", &out), 0);
    EXPECT_NE(out.find("192.168.1.2/24"), std::string::npos);
    // A process left running inside is killed with the lab.
    ASSERT_GT(one.Spawn(h1->host.ns, {"/bin/sleep", "600"}, {}, "/dev/null"), 0);
    prefix = one.prefix();
  }
  std::string list;
  NetLab probe; // any lab can run commands in the root namespace
  ASSERT_EQ(probe.Exec(probe.wan().ns, "ip netns list", &list), 0);
  EXPECT_EQ(list.find(prefix + "-"), std::string::npos) << list;
}

} // namespace
} // namespace vod::test
