// The UDT transport across real NAT: a lab with the tracker and an open peer
// on the public segment and peers in homes behind masquerading routers, each
// a udtprobe (UDT server and tracker client) in its own namespace on port
// 7100. The tracker (vodtracker) tells each peer its public address and
// relays NAT_NOTIFY as NAT_PUNCH. Root only (CI runs as root).
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

#include "tests/support/netlab/labprocess.h"
#include "tests/support/netlab/netlab.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod::test {
namespace {

constexpr char kTrackerPort[] = "7000";

// One probe with the identity folder it needs.
struct Peer {
  std::string name;
  std::string ns;
  TempDir registry;
  std::unique_ptr<LabProcess> process;
  std::string record; // as the tracker sees it: "L=..,G=..,P=.."
  std::string global; // "ip:port"
};

// The field after "key=" in a reply line.
std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  if (at == std::string::npos)
    return "";
  const size_t start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

class UdtLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!NetLab::Available(&why))
      GTEST_SKIP() << "network lab unavailable: " << why;
    lab_ = std::make_unique<NetLab>();
    ASSERT_TRUE(lab_->ok());
    const NetLab::Node* tracker = lab_->AddPublicHost("trk");
    ASSERT_TRUE(tracker);
    tracker_ip_ = tracker->ip;
    tracker_ = std::make_unique<LabProcess>(
        lab_.get(), tracker->ns,
        std::vector<std::string>{VODTRACKER_PATH, "--listen",
                                 std::string("0.0.0.0:") + kTrackerPort, "--log", "info"},
        std::vector<std::string>{}, logs_.path() + "/tracker.log");
    ASSERT_TRUE(tracker_->ok());
    ASSERT_TRUE(tracker_->Expect("listening on"));
  }
  void TearDown() override {
    for (auto& p : peers_) {
      if (p->process)
        p->process->Finish();
    }
    peers_.clear();
    tracker_.reset();
    lab_.reset();
  }

  // Starts a probe in `ns`, attaches it to the tracker and waits until the
  // tracker has told it its public address.
  Peer* StartPeer(const std::string& name, const std::string& ns) {
    auto peer = std::make_unique<Peer>();
    peer->name = name;
    peer->ns = ns;
    peer->process = std::make_unique<LabProcess>(
        lab_.get(), ns, std::vector<std::string>{UDTPROBE_PATH},
        std::vector<std::string>{"TARSEL_UDT_PORT=7100", "TARSEL_LOG=info",
                                 "TARSEL_REGISTRY_ROOT=" + peer->registry.path()},
        logs_.path() + "/" + name + ".log");
    LabProcess* p = peer->process.get();
    if (!p->ok() || !p->Expect("@ ready port=7100") ||
        !p->Ask("tracker " + tracker_ip_ + ":" + kTrackerPort, "@ ok"))
      return nullptr;
    const bool told = WaitUntil([&] {
      p->Ask("register 1", "@ ");
      auto info = p->Ask("info", "@ info");
      peer->global = info ? Field(*info, "global") : "";
      return !peer->global.empty() && peer->global != "0.0.0.0:0";
    });
    if (!told)
      return nullptr;
    peers_.push_back(std::move(peer));
    return peers_.back().get();
  }

  // `asker`'s view of `other` from a fresh peer list of the tracker. Both
  // register again each round: a peer's first report goes out under the
  // identity it had before the tracker gave it one, and the tracker counts
  // only what comes under the given identity, so `other` may not hold the
  // file there yet.
  std::string RecordFromTracker(Peer* asker, Peer* other) {
    std::string found;
    WaitUntil([&] {
      other->process->Ask("register 1", "@ ");
      asker->process->Ask("register 1", "@ ");
      auto list = asker->process->Expect("@ peerlist");
      if (!list)
        return false;
      const int count = std::stoi(list->substr(list->rfind(' ') + 1));
      for (int i = 0; i < count; ++i) {
        auto candidate = asker->process->Expect("@ candidate ");
        if (candidate && candidate->find("G=" + other->global) != std::string::npos)
          found = candidate->substr(std::string("@ candidate ").size());
      }
      return !found.empty();
    });
    return found;
  }

  std::string State(Peer* peer, const std::string& address) {
    auto line = peer->process->Ask("state " + address, "@ state");
    return line ? line->substr(2) : "";
  }
  std::string Stats(Peer* peer, const std::string& key) {
    auto line = peer->process->Ask("stats", "@ stats");
    return line ? Field(*line, key) : "";
  }

  TempDir logs_;
  std::unique_ptr<NetLab> lab_;
  std::string tracker_ip_;
  std::unique_ptr<LabProcess> tracker_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// A peer behind NAT connects straight to a peer with a public address: the
// first connection becomes the command terminal, the second the data
// terminal, both sides see the other under its public address, and tracker
// datagrams share the port with a bulk UDT transfer.
TEST_F(UdtLabTest, DirectToPublicHostWithRawDatagramsBesideBulk) {
  const NetLab::Node* open = lab_->AddPublicHost("open");
  const NetLab::Home* home = lab_->AddHome("a");
  ASSERT_TRUE(open && home);
  Peer* o = StartPeer("open", open->ns);
  ASSERT_TRUE(o);
  Peer* a = StartPeer("a", home->host.ns);
  ASSERT_TRUE(a);
  EXPECT_EQ(o->global, open->ip + ":7100");
  EXPECT_EQ(a->global, home->router.ip + ":7100"); // the NAT kept the port
  const std::string o_record = RecordFromTracker(a, o);
  ASSERT_FALSE(o_record.empty());

  ASSERT_TRUE(a->process->Ask("join " + o_record, "@ ok"));
  ASSERT_TRUE(o->process->Expect("@ packet 22 22 " + a->global));
  ASSERT_TRUE(a->process->Ask("datalink " + o_record, "@ ok"));
  ASSERT_TRUE(o->process->Expect("@ packet 22 54 " + a->global));
  EXPECT_EQ(State(o, a->global), "state cmd=live data=live");
  EXPECT_EQ(State(a, o->global), "state cmd=live data=live");

  // The open peer answers over the connections the other one opened.
  const std::string a_record = RecordFromTracker(o, a);
  ASSERT_TRUE(o->process->Ask("keepalive " + a_record, "@ ok"));
  ASSERT_TRUE(a->process->Expect("@ packet 22 31 " + o->global));

  // Bulk chunks over UDT while the tracker is asked over the same port.
  constexpr int kChunks = 200;
  constexpr int kRequests = 40;
  ASSERT_TRUE(a->process->Ask("bulk " + o_record + " " + std::to_string(kChunks) + " 102400",
                              "@ ok " + std::to_string(kChunks)));
  // The tracker client takes only a few answers outstanding per file, so the
  // requests go in rounds of one, each waiting for its list.
  const int lists_before = std::stoi(Stats(a, "lists"));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(a->process->Ask("register 1", "@ ok"));
    ASSERT_TRUE(WaitUntil([&] { return std::stoi(Stats(a, "lists")) >= lists_before + i + 1; }))
        << "request " << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return Stats(o, "chunks") == std::to_string(kChunks); },
                        std::chrono::seconds(60)));
  EXPECT_EQ(Stats(o, "removes"), "0");
}

// Two peers behind different NATs: the initiator sends NAT_NOTIFY through the
// tracker, which relays it as NAT_PUNCH; both connect at once and the
// crossing attempts open both NATs. Each side ends with one command and one
// data terminal (the accepted connection and its own), and no more.
TEST_F(UdtLabTest, HolePunchingBetweenTwoHomes) {
  const NetLab::Home* home_a = lab_->AddHome("a");
  const NetLab::Home* home_b = lab_->AddHome("b");
  ASSERT_TRUE(home_a && home_b);
  Peer* a = StartPeer("a", home_a->host.ns);
  Peer* b = StartPeer("b", home_b->host.ns);
  ASSERT_TRUE(a && b);
  const std::string b_record = RecordFromTracker(a, b);
  ASSERT_FALSE(b_record.empty());

  ASSERT_TRUE(a->process->Ask("join " + b_record, "@ ok"));
  ASSERT_TRUE(b->process->Expect("@ packet 22 22 " + a->global, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] { return State(a, b->global) == "state cmd=live data=live"; },
                        std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] { return State(b, a->global) == "state cmd=live data=live"; },
                        std::chrono::seconds(30)));
  // Both live: another punch order opens nothing more.
  ASSERT_TRUE(b->process->Ask("ensure " + a->global, "@ ok"));
  ASSERT_TRUE(a->process->Ask("bulk " + b_record + " 50 102400", "@ ok 50"));
  EXPECT_TRUE(WaitUntil([&] { return Stats(b, "chunks") == "50"; }, std::chrono::seconds(60)));
  EXPECT_EQ(Stats(a, "removes"), "0");
  EXPECT_EQ(Stats(b, "removes"), "0");
}

// Behind a symmetric NAT the partner's public port differs per destination,
// so the punch never gets through: every connect times out (1001) and is
// retried until 15 s have passed, then the link is given up (flag 1: only a
// link that was never heard from).
TEST_F(UdtLabTest, PunchThroughSymmetricNatTimesOutAndGivesUp) {
  const NetLab::Home* home_a = lab_->AddHome("a");
  const NetLab::Home* home_s = lab_->AddHome("s", NetLab::NatKind::kSymmetric);
  ASSERT_TRUE(home_a && home_s);
  Peer* a = StartPeer("a", home_a->host.ns);
  Peer* s = StartPeer("s", home_s->host.ns);
  ASSERT_TRUE(a && s);
  const std::string s_record = RecordFromTracker(a, s);
  ASSERT_FALSE(s_record.empty());
  ASSERT_TRUE(a->process->Ask("join " + s_record, "@ ok"));
  auto removed = a->process->Expect("@ removelink " + s->global, std::chrono::seconds(40));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "@ removelink " + s->global + " 1");
  EXPECT_EQ(State(a, s->global), "state cmd=none data=none");
  // Several attempts were made before giving up.
  std::ifstream log(a->process->log_file());
  std::stringstream text;
  text << log.rdbuf();
  size_t attempts = 0;
  for (size_t at = 0; (at = text.str().find("connect to " + s->global + " Connection setup failure",
                                            at)) != std::string::npos;
       ++at)
    ++attempts;
  EXPECT_GE(attempts, 4u);
  EXPECT_FALSE(s->process->Seen("@ packet 22 22"));
}

} // namespace
} // namespace vod::test
