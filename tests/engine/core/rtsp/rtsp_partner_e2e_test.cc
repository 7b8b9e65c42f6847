// Two running engines (vodrun with libvod.so) on loopback with vodtracker and
// vodstreamsrc: engine A plays a stream from the source; engine B describes
// the same stream (its meta chunk from the source), the source is stopped,
// and B's player still gets every second, the ones B lacked from A.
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
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using std::chrono::seconds;
using test::ChildProcess;
using test::FreePort;
using test::RtspPlayer;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

class RtspPartnerE2ETest : public ::testing::Test {
protected:
  void SetUp() override {
    test::MediaMaker maker(media_.path());
    if (!test::MediaMaker::Available())
      GTEST_SKIP() << "ffmpeg missing";
    test::MediaOptions options;
    options.seconds = kSeconds;
    options.b_frames = false;
    const std::string mp4 = maker.Make(test::MediaKind::kMp4MoovFirst, "clip.mp4", options);
    ASSERT_FALSE(mp4.empty()) << maker.last_error();
    std::filesystem::rename(mp4, media_.path() + "/lesson.wmv");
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
  // OPTIONS, DESCRIBE and a SETUP of both streams; false when one failed.
  bool Describe(RtspPlayer* player, const Engine& e) {
    player->Request("OPTIONS", Uri(e), 1);
    if (RtspPlayer::Status(player->NextMessage()) != 200)
      return false;
    player->Request("DESCRIBE", Uri(e), 2);
    if (RtspPlayer::Status(player->NextMessage()) != 200)
      return false;
    for (int n = 0; n < 2; ++n) {
      player->Request("SETUP", Uri(e) + "/stream=" + std::to_string(n), 3 + n,
                      "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * n) + "-" +
                          std::to_string(2 * n + 1) + "\r\n");
      if (RtspPlayer::Status(player->NextMessage()) != 200)
        return false;
    }
    return true;
  }
  // PLAY from 0 to the end-of-stream notice.
  Played Play(RtspPlayer* player, const Engine& e) {
    Played played;
    player->Request("PLAY", Uri(e), 9, "Range: npt=0.000-\r\n");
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

  // True once the tracker lists a peer of the stream (A's report reached it):
  // B's overlay asks once when its player describes, then only a minute later.
  bool TrackerKnowsAPeer() {
    test::RawPeer asker;
    const FileId file = CRtspSession::ComputeFileId(
        "rtsp://127.0.0.1:" + std::to_string(source_port_) + "/lesson.wmv");
    PeerId me;
    me.fill(0x5A);
    return test::WaitUntil(
        [&] {
          // Registered first: the tracker lists candidates only to peers
          // that have reported.
          asker.Send(*BuildTrkStatus(me, CPeerAddrInfo{}, {}),
                     SocketAddress(0x7F000001, tracker_port_));
          asker.Send(*BuildTrkPeerRequest(file, me, CPeerAddrInfo{}),
                     SocketAddress(0x7F000001, tracker_port_));
          PacketPtr list =
              asker.ReceiveType(kProtoTracker, TRK_PEER_LIST, std::chrono::milliseconds(300));
          if (list == nullptr)
            return false;
          list->ReadFileId();
          list->ReadPeerId();
          list->ReadPeerAddrInfo();
          return list->Remaining() > 0;
        },
        seconds(30));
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
    ASSERT_TRUE(Describe(&player, a_)) << a_.Log().substr(0, 20000);
    from_source = Play(&player, a_);
  }
  ASSERT_TRUE(from_source.ended) << a_.Log().substr(0, 30000);
  ASSERT_GT(from_source.media_frames, 0u);

  ASSERT_TRUE(TrackerKnowsAPeer()) << a_.Log().substr(0, 20000);
  RtspPlayer player(b_.rtsp_port, 60);
  ASSERT_TRUE(Describe(&player, b_)) << b_.Log().substr(0, 20000);
  int status = 0;
  ASSERT_TRUE(source_.Stop(SIGTERM, std::chrono::seconds(20), &status));
  const Played from_partner = Play(&player, b_);
  const std::string log = b_.Log();
  EXPECT_TRUE(from_partner.ended) << log.substr(0, 40000);
  // The same stream, packet for packet.
  EXPECT_EQ(from_partner.media_frames, from_source.media_frames);
  // What the source had not sent before it stopped came from A.
  const std::set<uint32_t> got = PartnerChunks(log);
  std::ofstream("/tmp/rtsp_b.log") << log;
  std::ofstream("/tmp/rtsp_a.log") << a_.Log();
  EXPECT_FALSE(got.empty()) << log.substr(0, 40000);
  for (uint32_t s = 1; s < static_cast<uint32_t>(kSeconds); ++s) {
    const bool from_source_log =
        log.find("Get chunk :" + std::to_string(s) + " from") != std::string::npos;
    EXPECT_TRUE(from_source_log || got.count(s) == 1) << "second " << s;
  }
}

} // namespace
} // namespace vod
