// The two server programs as they are run: --help, refused arguments, a real
// exchange with the running program, and a clean end on SIGTERM and SIGINT.
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "tests/servers/childprocess.h"
#include "tests/servers/rawpeer.h"
#include "tests/servers/redisinstance.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::ChildProcess;

struct Program {
  const char* name;
  const char* path;
  std::vector<std::string> args; // besides --listen
};

// Runs the program to its end (for --help and bad arguments).
int RunToEnd(const std::vector<std::string>& argv, const std::string& log, std::string* out) {
  ChildProcess p;
  if (!p.Start(argv, log))
    return -1;
  int status = 0;
  EXPECT_TRUE(test::WaitUntil([&] { return p.Exited(&status); }));
  *out = p.Output();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for "listening on a.b.c.d:port" and returns the address.
SocketAddress ListeningAddress(ChildProcess* p) {
  std::smatch m;
  std::string out;
  const std::regex re("listening on ([0-9.]+):([0-9]+)");
  EXPECT_TRUE(test::WaitUntil([&] {
    out = p->Output();
    return std::regex_search(out, m, re);
  })) << out;
  if (m.empty())
    return {};
  return SocketAddress(m[1].str(), static_cast<uint16_t>(std::stoi(m[2].str())));
}

class ServerProgramTest : public ::testing::Test {
protected:
  std::string Config() {
    const std::string path = dir_.path() + "/schedule.conf";
    std::ofstream(path) << "7 1.2.3.4:7000 5.6.7.8:80\n";
    return path;
  }
  test::TempDir dir_;
};

TEST_F(ServerProgramTest, HelpAndBadArguments) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {{VOD_TRACKER_PROGRAM, "--help"}, 0, "Usage: vodtracker"},
      {{VOD_TRACKER_PROGRAM, "--max-peers", "0"}, 2, "bad --max-peers"},
      {{VOD_TRACKER_PROGRAM, "--max-peers", "1001"}, 2, "bad --max-peers"},
      {{VOD_TRACKER_PROGRAM, "--listen", "example.org:1"}, 2, "bad --listen"},
      {{VOD_TRACKER_PROGRAM, "--bogus", "1"}, 2, "unknown option"},
      {{VOD_TRACKER_PROGRAM, "--log"}, 2, "missing value"},
      {{VOD_SCHEDULE_PROGRAM, "--help"}, 0, "Usage: vodschedule"},
      {{VOD_SCHEDULE_PROGRAM}, 2, "--config is required"},
      {{VOD_SCHEDULE_PROGRAM, "--config", "/nonexistent/x.conf"}, 1, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::string out;
    EXPECT_EQ(RunToEnd(c.argv, dir_.path() + "/out.log", &out), c.code);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

TEST_F(ServerProgramTest, TheTrackerAnswersAndStopsCleanlyOnSigterm) {
  ChildProcess tracker;
  ASSERT_TRUE(tracker.Start({VOD_TRACKER_PROGRAM, "--listen", "127.0.0.1:0", "--log", "info"},
                            dir_.path() + "/tracker.log"));
  const SocketAddress address = ListeningAddress(&tracker);
  ASSERT_NE(address.port(), 0);
  test::RawPeer peer;
  PeerId id{};
  id.fill(7);
  peer.Send(*BuildTrkPeerRequest(FileId{}, id, CPeerAddrInfo{}), address);
  EXPECT_NE(peer.ReceiveType(kProtoTracker, TRK_PEER_LIST), nullptr);

  int status = 0;
  ASSERT_TRUE(tracker.Stop(SIGTERM, std::chrono::seconds(10), &status));
  ASSERT_TRUE(WIFEXITED(status)) << tracker.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(tracker.Output().find("stopping on signal 15: handled 1"), std::string::npos)
      << tracker.Output();
}

// Two tracker processes on one Redis serve one swarm: a peer registered with
// one is listed by the other, and its identity stays bound to its address
// whichever tracker hears a claim to it.
TEST_F(ServerProgramTest, TwoTrackersOnOneRedisServeOneSwarm) {
  test::RedisInstance redis;
  std::string error;
  if (!redis.Start(&error))
    GTEST_SKIP() << "no Redis: " << error;
  const std::string at = "127.0.0.1:" + std::to_string(redis.port());
  ChildProcess trackers[2];
  SocketAddress address[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(trackers[i].Start({VOD_TRACKER_PROGRAM, "--listen", "127.0.0.1:0", "--redis", at},
                                  dir_.path() + "/tracker" + std::to_string(i) + ".log"));
    address[i] = ListeningAddress(&trackers[i]);
    ASSERT_NE(address[i].port(), 0);
  }
  auto id = [](uint8_t n) {
    PeerId p{};
    p.fill(n);
    return p;
  };
  FileId file;
  file.bytes.fill(0x33);
  test::RawPeer a, b, impostor;
  const std::vector<TrkFileEntry> entries = {{file, "/course/a.flv", 1, true}};
  // Each tracker connects to Redis in the background: until then a report
  // is not kept, so report and ask again until the swarm shows.
  std::vector<PeerId> listed;
  EXPECT_TRUE(test::WaitUntil([&] {
    a.Send(*BuildTrkFileList(id(1), CPeerAddrInfo{}, {}, entries, true), address[0]);
    b.Send(*BuildTrkStatus(id(2), CPeerAddrInfo{}, {}), address[1]);
    b.Send(*BuildTrkPeerRequest(file, id(2), CPeerAddrInfo{}), address[1]);
    PacketPtr list = b.ReceiveType(kProtoTracker, TRK_PEER_LIST);
    if (list == nullptr || list->Remaining() < 16 + 16 + 20 + 16)
      return false;
    list->ReadFileId();
    list->ReadPeerId();
    list->ReadPeerAddrInfo();
    listed = {list->ReadPeerId()};
    return list->ReadPeerAddrInfo().global == a.address();
  })) << trackers[0].Output()
      << trackers[1].Output();
  EXPECT_EQ(listed, std::vector<PeerId>{id(1)});

  // a's identity claimed from elsewhere through the other tracker: refused,
  // so b still sees a at its own address.
  impostor.Send(*BuildTrkFileList(id(1), CPeerAddrInfo{}, {}, entries, true), address[1]);
  b.Send(*BuildTrkPeerRequest(file, id(2), CPeerAddrInfo{}), address[1]);
  PacketPtr list = b.ReceiveType(kProtoTracker, TRK_PEER_LIST);
  ASSERT_NE(list, nullptr);
  list->ReadFileId();
  list->ReadPeerId();
  list->ReadPeerAddrInfo();
  EXPECT_EQ(list->ReadPeerId(), id(1));
  EXPECT_EQ(list->ReadPeerAddrInfo().global, a.address());
  EXPECT_EQ(impostor.Receive(std::chrono::milliseconds(0)), nullptr);
  for (ChildProcess& t : trackers) {
    int status = 0;
    ASSERT_TRUE(t.Stop(SIGTERM, std::chrono::seconds(10), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << t.Output();
  }
}

TEST_F(ServerProgramTest, TheScheduleServerAnswersAndStopsCleanlyOnSigint) {
  ChildProcess schedule;
  ASSERT_TRUE(
      schedule.Start({VOD_SCHEDULE_PROGRAM, "--listen", "127.0.0.1:0", "--config", Config()},
                     dir_.path() + "/schedule.log"));
  const SocketAddress address = ListeningAddress(&schedule);
  ASSERT_NE(address.port(), 0);
  test::RawPeer client(false);
  client.Send(*BuildSchedRequest(0, 7), address);
  PacketPtr answer = client.Receive();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->type(), SCHED_RESPONSE);
  EXPECT_EQ(answer->ReadIPv4(), 0x01020304u);

  int status = 0;
  ASSERT_TRUE(schedule.Stop(SIGINT, std::chrono::seconds(10), &status));
  ASSERT_TRUE(WIFEXITED(status)) << schedule.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(schedule.Output().find("stopped (Interrupt)"), std::string::npos) << schedule.Output();
}

} // namespace
} // namespace vod
