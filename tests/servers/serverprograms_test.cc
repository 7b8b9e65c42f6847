// The two server programs as they are run: --help, refused arguments, a real
// exchange with the running program, and a clean end on SIGTERM and SIGINT.
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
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
  // A key file others may read: whoever reads it can forge identities.
  const std::string open_key = dir_.path() + "/open.key";
  std::ofstream(open_key) << std::string(64, 'a') << "\n";
  ASSERT_EQ(chmod(open_key.c_str(), 0644), 0);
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
      {{VOD_TRACKER_PROGRAM, "--key-file", open_key}, 1, "open to the group or others"},
      {{VOD_TRACKER_PROGRAM, "--key-file", "/nonexistent/dir/k"}, 1, "cannot create"},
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

// Two tracker processes on one Redis and one key file serve one swarm: an
// identity either assigns is taken by the other, a peer registered with one
// is listed by the other, and its identity stays bound to its address
// whichever tracker hears a claim to it.
TEST_F(ServerProgramTest, TwoTrackersOnOneRedisAndOneKeyFileServeOneSwarm) {
  test::RedisInstance redis;
  std::string error;
  if (!redis.Start(&error))
    GTEST_SKIP() << "no Redis: " << error;
  const std::string at = "127.0.0.1:" + std::to_string(redis.port());
  const std::string key_file = dir_.path() + "/tracker.key"; // made by the first to start
  ChildProcess trackers[2];
  SocketAddress address[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(trackers[i].Start(
        {VOD_TRACKER_PROGRAM, "--listen", "127.0.0.1:0", "--redis", at, "--key-file", key_file},
        dir_.path() + "/tracker" + std::to_string(i) + ".log"));
    address[i] = ListeningAddress(&trackers[i]);
    ASSERT_NE(address[i].port(), 0);
  }
  FileId file;
  file.bytes.fill(0x33);
  // The identity a peer is given in its first answer (from tracker 0).
  auto identity = [&](test::RawPeer& p) {
    p.Send(*BuildTrkPeerRequest(file, PeerId{}, CPeerAddrInfo{}), address[0]);
    PacketPtr list = p.ReceiveType(kProtoTracker, TRK_PEER_LIST);
    EXPECT_NE(list, nullptr);
    if (list == nullptr)
      return PeerId{};
    list->ReadFileId();
    return list->ReadPeerId();
  };
  test::RawPeer a, b, impostor;
  const PeerId id_a = identity(a), id_b = identity(b);
  const std::vector<TrkFileEntry> entries = {{file, "/course/a.flv", 1, true}};
  // Each tracker connects to Redis in the background: until then a report
  // is not kept, so report and ask again until the swarm shows.
  std::vector<PeerId> listed;
  EXPECT_TRUE(test::WaitUntil([&] {
    a.Send(*BuildTrkFileList(id_a, CPeerAddrInfo{}, {}, entries, true), address[0]);
    b.Send(*BuildTrkStatus(id_b, CPeerAddrInfo{}, {}), address[1]);
    b.Send(*BuildTrkPeerRequest(file, id_b, CPeerAddrInfo{}), address[1]);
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
  EXPECT_EQ(listed, std::vector<PeerId>{id_a});

  // a's identity claimed from elsewhere through the other tracker: refused,
  // so b still sees a at its own address; the impostor only hears the
  // identity of its own address, with nobody listed.
  impostor.Send(*BuildTrkFileList(id_a, CPeerAddrInfo{}, {}, entries, true), address[1]);
  b.Send(*BuildTrkPeerRequest(file, id_b, CPeerAddrInfo{}), address[1]);
  PacketPtr list = b.ReceiveType(kProtoTracker, TRK_PEER_LIST);
  ASSERT_NE(list, nullptr);
  list->ReadFileId();
  list->ReadPeerId();
  list->ReadPeerAddrInfo();
  EXPECT_EQ(list->ReadPeerId(), id_a);
  EXPECT_EQ(list->ReadPeerAddrInfo().global, a.address());
  PacketPtr refusal = impostor.Receive();
  ASSERT_NE(refusal, nullptr);
  ASSERT_EQ(refusal->type(), TRK_PEER_LIST);
  refusal->ReadFileId();
  EXPECT_NE(refusal->ReadPeerId(), id_a);
  refusal->ReadPeerAddrInfo();
  EXPECT_EQ(refusal->Remaining(), 0u);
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
