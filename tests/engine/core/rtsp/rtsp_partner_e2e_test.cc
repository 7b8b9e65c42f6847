// Two running engines (vodrun with libvod.so) with vodtracker and
// vodstreamsrc: engine A plays a stream from the source; engine B describes
// the same stream (its meta chunk from the source), the source is stopped,
// and B's player still gets every second, the ones B lacked from A. Once on
// loopback, once in the network-namespace lab (root only) with each engine
// in a home of its own behind a NAT and the tracker and the source on the
// public segment.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/rtsp/rtspsession.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "tests/engine/core/rtsp/rtspplayer.h"
#include "tests/servers/childprocess.h"
#include "tests/servers/rawpeer.h"
#include "tests/support/freeport.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/netlab/netlab.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using std::chrono::seconds;
using test::ChildProcess;
using test::FreePort;
using test::RtspPlayer;

using test::ReadFile;

// vodrun with its own ports, cache and registry folder and an Info log.
struct Engine {
  explicit Engine(std::string dir_in) : dir(std::move(dir_in)) {}
  bool Start() {
    std::filesystem::create_directories(dir);
    log = dir + "/engine.log";
    return process.Start({"env", "TARSEL_LOG=info", "TARSEL_LOG_FILE=",
                          "TARSEL_HTTP_PORT=" + std::to_string(FreePort(SOCK_STREAM)),
                          "TARSEL_RTSP_PORT=" + std::to_string(rtsp_port),
                          "TARSEL_TCP_PORT=" + std::to_string(FreePort(SOCK_STREAM)),
                          "TARSEL_UDT_PORT=" + std::to_string(FreePort(SOCK_DGRAM)),
                          "TARSEL_CACHE_DIR=" + dir, "TARSEL_REGISTRY_ROOT=" + dir + "/registry",
                          VODRUN_PATH},
                         log) &&
           test::WaitUntil(
               [&] { return Log().find("All modules have started!") != std::string::npos; },
               seconds(60));
  }
  std::string Log() const { return ReadFile(log); }

  std::string dir;
  std::string log;
  uint16_t rtsp_port = FreePort(SOCK_STREAM);
  ChildProcess process;
};

// The chunk indices of the engine's "GET CHUNK n FROM peer" lines.
std::set<uint32_t> PartnerChunks(const std::string& log) {
  std::set<uint32_t> out;
  const std::regex line("GET CHUNK ([0-9]+) FROM");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    out.insert(static_cast<uint32_t>(std::stoul((*it)[1])));
  return out;
}

// What a player got: the interleaved frames, and whether the end-of-stream
// notice closed them.
struct Played {
  size_t media_frames = 0;
  bool ended = false;
};

// OPTIONS, DESCRIBE and a SETUP of both streams of `uri`; false when one
// failed.
bool Describe(RtspPlayer* player, const std::string& uri) {
  player->Request("OPTIONS", uri, 1);
  if (RtspPlayer::Status(player->NextMessage()) != 200)
    return false;
  player->Request("DESCRIBE", uri, 2);
  if (RtspPlayer::Status(player->NextMessage()) != 200)
    return false;
  for (int n = 0; n < 2; ++n) {
    player->Request("SETUP", uri + "/stream=" + std::to_string(n), 3 + n,
                    "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * n) + "-" +
                        std::to_string(2 * n + 1) + "\r\n");
    if (RtspPlayer::Status(player->NextMessage()) != 200)
      return false;
  }
  return true;
}

// PLAY from 0 to the end-of-stream notice.
Played Play(RtspPlayer* player, const std::string& uri) {
  Played played;
  player->Request("PLAY", uri, 9, "Range: npt=0.000-\r\n");
  if (RtspPlayer::Status(player->NextMessage()) != 200)
    return played;
  RtspPlayer::Item item;
  while (player->Next(&item)) {
    if (!item.frame) {
      played.ended = RtspPlayer::Header(item.bytes, "X-Notice").rfind("2101", 0) == 0;
      break;
    }
    ++played.media_frames;
  }
  return played;
}

// True once the tracker at `tracker` lists a peer of `file` (A's report
// reached it): B's overlay asks once when its player describes, then only a
// minute later.
bool TrackerKnowsAPeer(const FileId& file, const SocketAddress& tracker) {
  test::RawPeer asker;
  PeerId me;
  me.fill(0x5A);
  return test::WaitUntil(
      [&] {
        // Registered first: the tracker lists candidates only to peers that
        // have reported, under the identity it gives them in any list.
        asker.Send(*BuildTrkStatus(me, CPeerAddrInfo{}, {}), tracker);
        asker.Send(*BuildTrkPeerRequest(file, me, CPeerAddrInfo{}), tracker);
        PacketPtr list =
            asker.ReceiveType(kProtoTracker, TRK_PEER_LIST, std::chrono::milliseconds(300));
        if (list == nullptr)
          return false;
        list->ReadFileId();
        me = list->ReadPeerId();
        list->ReadPeerAddrInfo();
        return list->Remaining() > 0;
      },
      seconds(30));
}

// B's player got the same stream as A's, packet for packet, and every second
// B did not log from the source came from a partner.
void ExpectSecondsFromPartner(const Played& from_source, const Played& from_partner,
                              const std::string& log, uint32_t seconds_of_stream) {
  EXPECT_TRUE(from_partner.ended) << log.substr(0, 40000);
  EXPECT_EQ(from_partner.media_frames, from_source.media_frames);
  const std::set<uint32_t> got = PartnerChunks(log);
  EXPECT_FALSE(got.empty()) << log.substr(0, 40000);
  for (uint32_t s = 1; s < seconds_of_stream; ++s) {
    const bool from_source_log =
        log.find("Get chunk :" + std::to_string(s) + " from") != std::string::npos;
    EXPECT_TRUE(from_source_log || got.count(s) == 1) << "second " << s;
  }
}

// The stream source serves `lesson.wmv` from `dir`: an MP4 clip without
// B-frames, so every second starts on a keyframe it can cut at.
bool MakeLesson(const std::string& dir, double seconds, std::string* error) {
  test::MediaMaker maker(dir);
  test::MediaOptions options;
  options.seconds = seconds;
  options.b_frames = false;
  const std::string mp4 = maker.Make(test::MediaKind::kMp4MoovFirst, "clip.mp4", options);
  if (mp4.empty()) {
    *error = maker.last_error();
    return false;
  }
  std::filesystem::rename(mp4, dir + "/lesson.wmv");
  return true;
}

class RtspPartnerE2ETest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::MediaMaker::Available())
      GTEST_SKIP() << "ffmpeg missing";
    std::string error;
    ASSERT_TRUE(MakeLesson(media_.path(), kSeconds, &error)) << error;
    ASSERT_TRUE(tracker_.Start({VODTRACKER_PATH, "--listen",
                                "127.0.0.1:" + std::to_string(tracker_port_), "--log", "info"},
                               work_.path() + "/tracker.log"));
    ASSERT_TRUE(source_.Start({VODSTREAMSRC_PATH, "--root", media_.path(), "--listen",
                               "127.0.0.1:" + std::to_string(source_port_), "--log", "info"},
                              work_.path() + "/source.log"));
    ASSERT_TRUE(a_.Start()) << a_.Log();
    ASSERT_TRUE(b_.Start()) << b_.Log();
  }

  std::string Uri(const Engine& e) const {
    return "rtsp://127.0.0.1:" + std::to_string(e.rtsp_port) + "/lesson.wmv?url=7%7Clesson.wmv" +
           "%7C127.0.0.1%7C" + std::to_string(source_port_) + "%7C127.0.0.1%7C" +
           std::to_string(tracker_port_);
  }
  static constexpr double kSeconds = 24;
  test::TempDir media_;
  test::TempDir work_;
  uint16_t tracker_port_ = FreePort(SOCK_DGRAM);
  uint16_t source_port_ = FreePort(SOCK_STREAM);
  ChildProcess tracker_;
  ChildProcess source_;
  Engine a_{work_.path() + "/a"};
  Engine b_{work_.path() + "/b"};
};

TEST_F(RtspPartnerE2ETest, SecondEngineTakesTheSecondsItLacksFromTheFirst) {
  Played from_source;
  {
    RtspPlayer player(a_.rtsp_port, 60);
    ASSERT_TRUE(Describe(&player, Uri(a_))) << a_.Log().substr(0, 20000);
    from_source = Play(&player, Uri(a_));
  }
  ASSERT_TRUE(from_source.ended) << a_.Log().substr(0, 30000);
  ASSERT_GT(from_source.media_frames, 0u);

  const FileId file = CRtspSession::ComputeFileId(
      "rtsp://127.0.0.1:" + std::to_string(source_port_) + "/lesson.wmv");
  ASSERT_TRUE(TrackerKnowsAPeer(file, SocketAddress(0x7F000001, tracker_port_)))
      << a_.Log().substr(0, 20000);
  RtspPlayer player(b_.rtsp_port, 60);
  ASSERT_TRUE(Describe(&player, Uri(b_))) << b_.Log().substr(0, 20000);
  int status = 0;
  ASSERT_TRUE(source_.Stop(SIGTERM, std::chrono::seconds(20), &status));
  const Played from_partner = Play(&player, Uri(b_));
  ExpectSecondsFromPartner(from_source, from_partner, b_.Log(), static_cast<uint32_t>(kSeconds));
}

// The same in the lab: each engine in a home of its own behind a cone NAT,
// the tracker and the stream source on public hosts. Each engine listens on
// its namespace's own loopback; its player runs there too.
class RtspPartnerLabTest : public ::testing::Test {
protected:
  static constexpr uint16_t kTrackerPort = 7000;
  static constexpr uint16_t kSourcePort = 8554;
  static constexpr uint16_t kRtspPort = 29168;
  static constexpr double kSeconds = 12;

  void SetUp() override {
    std::string why;
    if (!test::NetLab::Available(&why))
      GTEST_SKIP() << "network lab unavailable: " << why;
    if (!test::MediaMaker::Available())
      GTEST_SKIP() << "ffmpeg missing";
    std::string error;
    ASSERT_TRUE(MakeLesson(media_.path(), kSeconds, &error)) << error;

    lab_ = std::make_unique<test::NetLab>();
    ASSERT_TRUE(lab_->ok());
    const test::NetLab::Node* tracker = lab_->AddPublicHost("trk");
    const test::NetLab::Node* source = lab_->AddPublicHost("src");
    ASSERT_NE(tracker, nullptr);
    ASSERT_NE(source, nullptr);
    tracker_ = *tracker;
    source_ = *source;
    ASSERT_TRUE(SpawnUntil(
        tracker_.ns,
        {VODTRACKER_PATH, "--listen", "0.0.0.0:" + std::to_string(kTrackerPort), "--log", "info"},
        {}, work_.path() + "/tracker.log", "listening on", &tracker_pid_));
    ASSERT_TRUE(SpawnUntil(source_.ns,
                           {VODSTREAMSRC_PATH, "--root", media_.path(), "--listen",
                            "0.0.0.0:" + std::to_string(kSourcePort), "--log", "info"},
                           {}, work_.path() + "/source.log", "listening on", &source_pid_));
    for (const char* name : {"a", "b"}) {
      const test::NetLab::Home* home = lab_->AddHome(name);
      ASSERT_NE(home, nullptr);
      engines_.push_back(home->host.ns);
      const std::string dir = work_.path() + "/" + name;
      std::filesystem::create_directories(dir + "/registry");
      pid_t pid = -1;
      ASSERT_TRUE(SpawnUntil(home->host.ns, {VODRUN_PATH},
                             {"TARSEL_LOG=info", "TARSEL_LOG_FILE=", "TARSEL_CACHE_DIR=" + dir,
                              "TARSEL_REGISTRY_ROOT=" + dir + "/registry",
                              "TARSEL_RTSP_PORT=" + std::to_string(kRtspPort)},
                             dir + "/engine.log", "All modules have started!", &pid))
          << ReadFile(dir + "/engine.log");
      logs_.push_back(dir + "/engine.log");
    }
  }
  void TearDown() override { lab_.reset(); }

  bool SpawnUntil(const std::string& ns, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, const std::string& log,
                  const std::string& ready, pid_t* pid) {
    *pid = lab_->Spawn(ns, argv, env, log);
    return *pid > 0 &&
           test::WaitUntil([&] { return ReadFile(log).find(ready) != std::string::npos; },
                           seconds(60));
  }
  std::string Uri() const {
    return "rtsp://127.0.0.1:" + std::to_string(kRtspPort) + "/lesson.wmv?url=7%7Clesson.wmv%7C" +
           source_.ip + "%7C" + std::to_string(kSourcePort) + "%7C" + tracker_.ip + "%7C" +
           std::to_string(kTrackerPort);
  }
  // A player connected to the engine in `ns`.
  std::unique_ptr<RtspPlayer> PlayerIn(const std::string& ns) {
    return lab_->Call(ns, [] { return std::make_unique<RtspPlayer>(kRtspPort, 60); });
  }

  test::TempDir media_;
  test::TempDir work_;
  std::unique_ptr<test::NetLab> lab_;
  test::NetLab::Node tracker_;
  test::NetLab::Node source_;
  pid_t tracker_pid_ = -1;
  pid_t source_pid_ = -1;
  std::vector<std::string> engines_;
  std::vector<std::string> logs_;
};

TEST_F(RtspPartnerLabTest, SecondEngineTakesTheSecondsItLacksFromTheFirst) {
  Played from_source;
  {
    std::unique_ptr<RtspPlayer> player = PlayerIn(engines_[0]);
    ASSERT_TRUE(player != nullptr && player->connected());
    ASSERT_TRUE(Describe(player.get(), Uri())) << ReadFile(logs_[0]).substr(0, 20000);
    from_source = Play(player.get(), Uri());
  }
  ASSERT_TRUE(from_source.ended) << ReadFile(logs_[0]).substr(0, 30000);
  ASSERT_GT(from_source.media_frames, 0u);

  // Asked on the tracker's own loopback: the asking peer binds loopback.
  const FileId file = CRtspSession::ComputeFileId("rtsp://" + source_.ip + ":" +
                                                  std::to_string(kSourcePort) + "/lesson.wmv");
  ASSERT_TRUE(lab_->Call(tracker_.ns, [&] {
    return TrackerKnowsAPeer(file, SocketAddress(0x7F000001, kTrackerPort));
  })) << ReadFile(logs_[0]).substr(0, 20000);
  std::unique_ptr<RtspPlayer> player = PlayerIn(engines_[1]);
  ASSERT_TRUE(player != nullptr && player->connected());
  ASSERT_TRUE(Describe(player.get(), Uri())) << ReadFile(logs_[1]).substr(0, 20000);
  ASSERT_TRUE(lab_->Stop(source_pid_));
  const Played from_partner = Play(player.get(), Uri());
  ExpectSecondsFromPartner(from_source, from_partner, ReadFile(logs_[1]),
                           static_cast<uint32_t>(kSeconds));
}

} // namespace
} // namespace vod
