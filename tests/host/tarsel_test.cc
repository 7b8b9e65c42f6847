// The host program as the plug-ins see it: the real Tarsel binary in a
// network namespace of its own, watched and messaged through the window layer.
// Most runs load the recording stand-in engine, so that every call the host
// makes into the engine can be checked; one loads the real engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/window/windowclient.h"
#include "tests/host/tarselhost.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

constexpr uint32_t kViewId = 0xE900;
constexpr uint32_t kWmNatType = 0x0482;

class TarselTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::CanUseNetns())
      GTEST_SKIP() << "needs root to create network namespaces";
    test::SweepStaleNetns();
    static int counter = 0;
    ns_ = std::make_unique<test::NetNs>("h" + std::to_string(counter++));
    ASSERT_TRUE(ns_->ok());
  }
  void TearDown() override { ns_.reset(); }

  // The machine's only address besides loopback, on one end of a veth pair
  // that stays inside the namespace (no dummy interfaces everywhere).
  void GiveAddress(const std::string& cidr) {
    ASSERT_EQ(ns_->Exec("ip link add d0 type veth peer name d1 && ip addr add " + cidr +
                        " dev d0 && ip link set d1 up && ip link set d0 up"),
              0);
  }

  std::unique_ptr<test::NetNs> ns_;
};

TEST_F(TarselTest, StartsOnceAndIsReadyOnlyAfterTheEngine) {
  GiveAddress("198.51.100.7/24"); // public: no UPnP
  test::TarselHost first(FAKE_VOD_LIB);
  ASSERT_TRUE(first.Start(*ns_, /*gated=*/true));

  // The engine start is held: "TarselMain" exists, "rezuvaze" does not.
  ASSERT_TRUE(test::WaitUntil([&] { return HostStarted(*ns_); }, seconds(30)));
  ASSERT_TRUE(test::WaitUntil([&] { return first.Record().size() == 2; }, seconds(30)));
  EXPECT_EQ(first.Record(), (Lines{"construct", "Init rezuvaze hwnd"}));
  EXPECT_FALSE(HostReady(*ns_));

  // A second start ends at once, loads no engine and leaves the first alone.
  test::TarselHost second(FAKE_VOD_LIB);
  ASSERT_TRUE(second.Start(*ns_));
  EXPECT_EQ(second.WaitForExit(seconds(30)), 0);
  EXPECT_TRUE(second.Record().empty());
  EXPECT_EQ(second.Log(), "");
  EXPECT_FALSE(HostReady(*ns_));

  first.OpenGate();
  // The window appears a moment before the host's log line is written: wait
  // for both, so a busy machine cannot read the log in between.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return HostReady(*ns_) && first.Log().find("创建rezuvaze完成") != std::string::npos &&
               first.Record().size() >= 4;
      },
      seconds(30)));
  EXPECT_EQ(first.Record(),
            (Lines{"construct", "Init rezuvaze hwnd", "GetP2PPort", "SetUPNPInfo 0 '' 0"}));
  const std::string log = first.Log();
  EXPECT_NE(log.find("FIREWALL HAS BEEN START!"), std::string::npos) << log;
  EXPECT_NE(log.find("创建rezuvaze完成"), std::string::npos) << log;
  // A public address: no gateway was even looked for.
  EXPECT_EQ(log.find("upnp"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to Create Port Mapping"), std::string::npos) << log;

  // SIGTERM closes the frame: the view goes, then the engine.
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(first.Record(), (Lines{"construct", "Init rezuvaze hwnd", "GetP2PPort",
                                   "SetUPNPInfo 0 '' 0", "Close", "destroy"}));
  EXPECT_NE(first.Log().find(" Destroy vondrel"), std::string::npos);
  EXPECT_FALSE(HostStarted(*ns_));
}

TEST_F(TarselTest, WindowMessagesReachTheView) {
  GiveAddress("198.51.100.7/24");
  test::TarselHost host(FAKE_VOD_LIB);
  ASSERT_TRUE(host.Start(*ns_));
  ASSERT_TRUE(test::WaitUntil([&] { return HostReady(*ns_); }, seconds(30)));
  const size_t calls_at_ready = host.Record().size();

  const std::string start = "Vondrel 得到OCX发过来的OCX_START消息。";
  const std::string caught = "■OnReadPacket throw a exception■";
  auto send = [&](std::vector<uint8_t> bytes) {
    const std::string before = host.Log();
    auto result = ns_->Call([&] {
      return SendCopyData(WindowHandle{"TarselMain", kViewId}, 0, bytes);
    });
    EXPECT_EQ(result, std::optional<int64_t>(0));
    return host.Log().substr(before.size());
  };
  // 6 bytes: no whole header, ignored.
  EXPECT_EQ(send({16, 0, 178, 0, 0, 0}), "");
  // 7 bytes, length 0: parsed; OCX_START's u32 is missing, which is caught.
  const std::string parsed = send({16, 0, 178, 0, 0, 0, 0});
  EXPECT_NE(parsed.find(start), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(caught), std::string::npos) << parsed;
  EXPECT_NE(send({16, 0, 179, 4, 0, 0, 0, 0, 0, 0, 0}).find("OcxExit."), std::string::npos);

  auto nat = ns_->Call([] {
    return SendWindowMessage(WindowHandle{"TarselMain", kViewId}, kWmNatType, 6, 0);
  });
  EXPECT_EQ(nat, std::optional<int64_t>(0));
  EXPECT_NE(host.Log().find("=========  NAT类型为6"), std::string::npos);

  // The packets reached no engine operation; the NAT type did, once.
  Lines calls = host.Record();
  ASSERT_EQ(calls.size(), calls_at_ready + 1);
  EXPECT_EQ(calls.back(), "SetNatType 6");
  EXPECT_TRUE(HostReady(*ns_));

  // WM_CLOSE to the frame closes the host as SIGTERM does.
  auto closed = ns_->Call([] {
    return SendWindowMessage(WindowHandle{"TarselMain", 0}, 0x10, 0, 0);
  });
  EXPECT_EQ(closed, std::optional<int64_t>(0));
  EXPECT_EQ(host.WaitForExit(seconds(60)), 0);
  EXPECT_EQ(host.Record().back(), "destroy");
}

TEST_F(TarselTest, PrivateAddressWithoutARouterReportsNoMapping) {
  GiveAddress("192.168.77.2/24");
  test::TarselHost host(FAKE_VOD_LIB);
  ASSERT_TRUE(host.Start(*ns_));
  ASSERT_TRUE(test::WaitUntil([&] { return HostReady(*ns_); }, seconds(60)));
  EXPECT_EQ(host.Record().back(), "SetUPNPInfo 0 '' 0");
  // Both mappings were tried and failed.
  const std::string log = host.Log();
  const size_t first = log.find("Failed to Create Port Mapping !");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Failed to Create Port Mapping !", first + 1), std::string::npos) << log;
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(TarselTest, MissingEngineStillBecomesReady) {
  GiveAddress("198.51.100.7/24");
  test::TarselHost host("/nonexistent/libvod.so");
  ASSERT_TRUE(host.Start(*ns_));
  ASSERT_TRUE(test::WaitUntil([&] { return HostReady(*ns_); }, seconds(30)));
  EXPECT_NE(host.Log().find("cannot load the engine"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

// Abstract socket names have no owner: another local user may take ours
// first. The host must say so and fail, not pass for an instance that runs.
TEST_F(TarselTest, WindowNameTakenByAnotherUserIsReportedAndFails) {
  test::TempDir dir;
  const std::string ready = dir.path() + "/squatter.log";
  const std::string script = "import socket, sys, time\n"
                             "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                             "s.bind(sys.argv[1].replace('@', chr(0), 1))\n"
                             "s.listen(4)\n"
                             "print('bound', flush=True)\n"
                             "time.sleep(120)\n";
  std::string name = "@tarsel/";
  name.append(std::to_string(geteuid())).append("/TarselMain");
  const pid_t squatter = ns_->Spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "/usr/bin/python3", "-c", script, name},
                                    {}, ready);
  ASSERT_GT(squatter, 0);
  const bool bound = test::WaitUntil(
      [&] { return test::ReadFile(ready).find("bound") != std::string::npos; }, seconds(30));

  test::TarselHost host(FAKE_VOD_LIB);
  if (bound && host.Start(*ns_)) {
    EXPECT_EQ(host.WaitForExit(seconds(30)), 1);
    EXPECT_NE(host.Log().find("is held by a process of user 65534"), std::string::npos)
        << host.Log();
    EXPECT_TRUE(host.Record().empty());
  }
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(bound) << test::ReadFile(ready);
}

TEST_F(TarselTest, HelpAndBadOptions) {
  test::TarselHost host(FAKE_VOD_LIB);
  ASSERT_TRUE(host.Start(*ns_, false, {"--help"}));
  EXPECT_EQ(host.WaitForExit(seconds(30)), 0);
  EXPECT_NE(host.Log().find("Usage: Tarsel"), std::string::npos);
  EXPECT_TRUE(host.Record().empty());

  test::TarselHost bad(FAKE_VOD_LIB);
  ASSERT_TRUE(bad.Start(*ns_, false, {"--cache-dir"}));
  EXPECT_EQ(bad.WaitForExit(seconds(30)), 2);
  EXPECT_TRUE(bad.Record().empty());
}

// The real engine: once "rezuvaze" is there, its HTTP server answers.
TEST_F(TarselTest, RealEngineAnswersHttpWhenReady) {
  GiveAddress("198.51.100.7/24");
  test::TarselHost host(REAL_VOD_LIB);
  ASSERT_TRUE(host.Start(*ns_, false, {"--cache-dir", host.folder() + "/cache"}));
  ASSERT_TRUE(test::WaitUntil([&] { return HostReady(*ns_); }, seconds(60))) << host.Log();
  const std::string reply = ns_->Call([] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(29180);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      const char request[] = "GET /crossdomain.xml HTTP/1.0\r\n\r\n";
      send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
      char buf[512];
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n > 0)
        text.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
  });
  EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply;
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

} // namespace
} // namespace vod
