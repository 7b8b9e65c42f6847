// Connect-back over TCP across a real NAT: the tracker and a peer with a
// public address on the public segment, a peer in a home behind a
// masquerading router that drops unsolicited inbound traffic. The public
// peer cannot open a TCP connection to the home peer, so it asks it through
// the tracker (NAT_CONNECT_REQUEST, relayed as NAT_CONNECT); the home peer
// connects back, says hello, and the packet that was waiting reaches it over
// that connection. Root only (CI runs as root).
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "tests/support/netlab/labprocess.h"
#include "tests/support/netlab/netlab.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod::test {
namespace {

constexpr char kTrackerPort[] = "7000";

std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  if (at == std::string::npos)
    return "";
  const size_t start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

struct Probe {
  TempDir registry;
  std::unique_ptr<LabProcess> process;
  std::string local;
  std::string global;
};

class TcpLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!NetLab::Available(&why))
      GTEST_SKIP() << "network lab unavailable: " << why;
    lab_ = std::make_unique<NetLab>();
    ASSERT_TRUE(lab_->ok());
    const NetLab::Node* tracker = lab_->AddPublicHost("trk");
    ASSERT_TRUE(tracker);
    tracker_ = tracker->ip + ":" + kTrackerPort;
    tracker_process_ = std::make_unique<LabProcess>(
        lab_.get(), tracker->ns,
        std::vector<std::string>{VODTRACKER_PATH, "--listen",
                                 std::string("0.0.0.0:") + kTrackerPort},
        std::vector<std::string>{}, logs_.path() + "/tracker.log");
    ASSERT_TRUE(tracker_process_->Expect("listening on"));
  }
  void TearDown() override {
    for (Probe* p : {&open_, &home_}) {
      if (p->process)
        p->process->Finish();
    }
    tracker_process_.reset();
    lab_.reset();
  }

  // Starts a probe in `ns` and waits until the tracker told it its address.
  bool Start(Probe* probe, const std::string& ns, const std::string& name) {
    probe->process = std::make_unique<LabProcess>(
        lab_.get(), ns, std::vector<std::string>{TCPPROBE_PATH},
        std::vector<std::string>{"TARSEL_UDT_PORT=7100", "TARSEL_TCP_PORT=8100", "TARSEL_LOG=info",
                                 "TARSEL_REGISTRY_ROOT=" + probe->registry.path()},
        logs_.path() + "/" + name + ".log");
    LabProcess* p = probe->process.get();
    if (!p->ok() || !p->Expect("@ ready udt=7100 tcp=8100") ||
        !p->Ask("tracker " + tracker_, "@ ok"))
      return false;
    return WaitUntil([&] {
      p->Ask("register", "@ ");
      auto info = p->Ask("info", "@ info");
      probe->local = info ? Field(*info, "local") : "";
      probe->global = info ? Field(*info, "global") : "";
      return !probe->global.empty() && probe->global != "0.0.0.0:0";
    });
  }

  TempDir logs_;
  std::unique_ptr<NetLab> lab_;
  std::string tracker_;
  std::unique_ptr<LabProcess> tracker_process_;
  Probe open_;
  Probe home_;
};

TEST_F(TcpLabTest, AHomePeerConnectsBackOverTcpAndTakesTheWaitingPacket) {
  const NetLab::Node* open = lab_->AddPublicHost("open");
  const NetLab::Home* home = lab_->AddHome("a");
  ASSERT_TRUE(open && home);
  ASSERT_TRUE(Start(&open_, open->ns, "open"));
  ASSERT_TRUE(Start(&home_, home->host.ns, "home"));
  // The tracker saw the home peer at its router's address.
  EXPECT_EQ(home_.global.substr(0, home_.global.find(':')), home->router.ip);
  EXPECT_EQ(home_.local, home->host.ip + ":8100");
  // A direct TCP connection would be dropped by the router: the open peer
  // asks for the connection back and keeps the packet meanwhile.
  ASSERT_TRUE(open_.process->Ask(
      "tcpsend " + home_.local + " " + home_.global + " " + tracker_ + " 7", "@ ok"));
  auto got = home_.process->Expect("@ got 19 7 from ", std::chrono::seconds(30));
  ASSERT_TRUE(got) << "home peer log: " << home_.process->log_file();
  // The home peer files the open peer under its public TCP address.
  EXPECT_EQ(got->substr(got->rfind(' ') + 1), open->ip + ":8100");
}

} // namespace
} // namespace vod::test
