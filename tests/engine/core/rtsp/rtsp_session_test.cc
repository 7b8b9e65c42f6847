// The RTSP session over a real loopback socket against the engine's RTSP
// server, with the stream's chunks planted in a real chunk cache (Berkeley DB
// files in a temporary folder). No stream source: what is not planted stays
// missing, so every second a player gets came from the cache.
#include "engine/core/rtsp/rtspsession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/app/app.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/channelurl/channelurl.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/p2p/sessionmgr.h"
#include "engine/core/rtsp/rtspsrvmgr.h"
#include "tests/engine/core/rtsp/rtspplayer.h"
#include "tests/engine/core/rtsp/rtspteststream.h"
#include "tests/support/runon.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using test::RtspPlayer;
using test::SentFrame;
using test::TestStream;

constexpr uint16_t kOriginPort = 1; // nothing is fetched: no source manager

class RtspSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    Settings settings;
    settings.cache_dir = cache_dir_.path();
    Settings::SetForTesting(settings);
    app_.InitIdentity(registry_.path(), {});
    owned_cache_ = std::make_unique<CacheManager>(&app_, &urls_, Settings::Get(), &meter_);
    cache_ = owned_cache_.get();
    ASSERT_TRUE(cache_->Init(&thread_));
    session_mgr_.Init(&thread_);
    RtspSessionDeps deps;
    deps.cache = cache_;
    deps.app = &app_;
    deps.urls = &urls_;
    session_mgr_.RegisterKind(CSessionMgr::kRtsp,
                              [deps](CConnection* c) { return CRtspSession::Create(c, deps); });
    server_ = std::make_unique<CRtspSrvMgr>(&thread_, &session_mgr_, &meter_);
    thread_.Start();
    test::RunOn(&thread_, [&] {
      ASSERT_TRUE(server_->Start(0));
      port_ = server_->listen_address().port();
    });
  }
  void TearDown() override {
    server_->Stop();
    thread_.Stop();
    session_mgr_.RegisterKind(CSessionMgr::kRtsp, nullptr);
    session_mgr_.Close();
    server_.reset();
    cache_->Close();
    owned_cache_.reset();
    Settings::SetForTesting(Settings());
  }

  // The DESCRIBE URI of `file` and the FileId the session computes for it.
  std::string Uri(const std::string& file) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + file + "?url=7%7C" + file +
           "%7C127.0.0.1%7C" + std::to_string(kOriginPort) + "%7C127.0.0.1%7C1";
  }
  static FileId IdOf(const std::string& file) {
    return CRtspSession::ComputeFileId("rtsp://127.0.0.1:" + std::to_string(kOriginPort) + "/" +
                                       file);
  }
  void Plant(const std::string& file, uint32_t index, const std::vector<uint8_t>& bytes) {
    bool ok = false;
    test::RunOn(&thread_, [&] {
      ok = cache_->PushChunk(
          Chunk{{IdOf(file), index}, bytes.data(), static_cast<uint32_t>(bytes.size())}, 0);
    });
    ASSERT_TRUE(ok) << index;
  }
  void PlantStream(const std::string& file, const TestStream& stream, uint32_t skip = 0) {
    Plant(file, 0, stream.MetaBytes());
    for (uint32_t s = 1; s < stream.seconds; ++s)
      if (s != skip)
        Plant(file, s, stream.SecondBytes(s));
  }
  bool Held(const std::string& file, uint32_t index) {
    bool held = false;
    test::RunOn(&thread_, [&] {
      const CacheFile* f = cache_->FindFile(IdOf(file));
      held = f != nullptr && f->IsHeld(index);
    });
    return held;
  }
  // Runs `fn` on the engine thread with the session of player connection 1.
  void WithSession(int32_t client, const std::function<void(CRtspSession*)>& fn) {
    test::RunOn(&thread_, [&] {
      CRtspServer* connection = server_->FindClient(client);
      ASSERT_NE(connection, nullptr);
      auto* session =
          dynamic_cast<CRtspSession*>(session_mgr_.GetSession(connection->session_id()));
      ASSERT_NE(session, nullptr);
      fn(session);
    });
  }
  // OPTIONS, DESCRIBE and one SETUP per stream segment, the n-th asking for
  // channels 2n-(2n+1); returns the SETUP answers.
  std::vector<std::string> Prepare(RtspPlayer* player, const std::string& file,
                                   const std::vector<std::string>& setups) {
    player->Request("OPTIONS", Uri(file), 1);
    EXPECT_EQ(RtspPlayer::Status(player->NextMessage()), 200);
    player->Request("DESCRIBE", Uri(file), 2);
    EXPECT_EQ(RtspPlayer::Status(player->NextMessage()), 200);
    std::vector<std::string> answers;
    int n = 0;
    for (const std::string& s : setups) {
      const std::string channels = std::to_string(2 * n) + "-" + std::to_string(2 * n + 1);
      player->Request("SETUP", Uri(file) + "/" + s, 3 + n,
                      "Transport: RTP/AVP/TCP;unicast;interleaved=" + channels + "\r\n");
      answers.push_back(player->NextMessage());
      EXPECT_EQ(RtspPlayer::Status(answers.back()), 200) << s;
      ++n;
    }
    return answers;
  }
  // Reads frames until a message arrives; returns that message.
  std::string ReadFrames(RtspPlayer* player, bool rdt, std::vector<SentFrame>* frames) {
    RtspPlayer::Item item;
    while (player->Next(&item)) {
      if (!item.frame)
        return item.bytes;
      frames->push_back(SentFrame::From(item.bytes, rdt));
    }
    return "";
  }

  // Reads frames until `done` says enough; false when the stream ended first.
  bool ReadFramesUntil(RtspPlayer* player, bool rdt, std::vector<SentFrame>* frames,
                       const std::function<bool()>& done) {
    RtspPlayer::Item item;
    while (!done()) {
      if (!player->Next(&item) || !item.frame)
        return false;
      frames->push_back(SentFrame::From(item.bytes, rdt));
    }
    return true;
  }

  test::TempDir cache_dir_;
  test::TempDir registry_;
  CVodApp app_;
  CChannelURLTable urls_{&app_};
  Thread thread_;
  CSessionMgr session_mgr_;
  TrafficMeter meter_;
  std::unique_ptr<CacheManager> owned_cache_;
  CacheManager* cache_ = nullptr;
  std::unique_ptr<CRtspSrvMgr> server_;
  uint16_t port_ = 0;
};

// Each second's packets arrive whole and in order, once; each stream's
// sequence numbers count up from `first` without a gap.
void ExpectSeconds(const std::vector<SentFrame>& frames, const TestStream& stream,
                   uint32_t first_second, uint32_t end_second) {
  std::vector<SentFrame> media;
  for (const SentFrame& f : frames)
    if (!f.rdt_end && !f.control)
      media.push_back(f);
  const size_t per_second = stream.streams.size() * stream.packets_per_stream;
  ASSERT_EQ(media.size(), (end_second - first_second) * per_second);
  std::map<uint8_t, uint16_t> next;
  for (size_t i = 0; i < media.size(); ++i) {
    const SentFrame& f = media[i];
    EXPECT_EQ(f.second, first_second + i / per_second) << i;
    EXPECT_EQ(f.place, (i % per_second) / stream.streams.size()) << i;
    EXPECT_EQ(f.channel, TestStream::Channel(stream.streams[i % stream.streams.size()])) << i;
    EXPECT_EQ(f.sequence, next[f.channel]++) << i;
  }
}

TEST_F(RtspSessionTest, WindowsMediaPlaysToOneEndOfStream) {
  TestStream stream;
  stream.seconds = 6;
  stream.bye = true;
  PlantStream("lesson.wmv", stream);
  RtspPlayer player(port_);

  player.Request("OPTIONS", Uri("lesson.wmv"), 1);
  const std::string options = player.NextMessage();
  EXPECT_EQ(RtspPlayer::Status(options), 200);
  EXPECT_EQ(RtspPlayer::Header(options, "CSeq"), "1");
  EXPECT_EQ(RtspPlayer::Header(options, "Session"), "2");
  EXPECT_EQ(RtspPlayer::Header(options, "Public"), CRtspSession::kPublic);
  EXPECT_EQ(RtspPlayer::Header(options, "Server"), CRtspSession::kServerName);
  EXPECT_TRUE(std::regex_search(RtspPlayer::Header(options, "Date"),
                                std::regex("^[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                           "\\d\\d:\\d\\d:\\d\\d GMT$")));
  // A Windows Media player is not told it talks to a Real server.
  EXPECT_EQ(RtspPlayer::Header(options, "RealChallenge1"), "");

  player.Request("DESCRIBE", Uri("lesson.wmv"), 2);
  const std::string describe = player.NextMessage();
  EXPECT_EQ(RtspPlayer::Status(describe), 200);
  EXPECT_EQ(RtspPlayer::Header(describe, "Content-type"), "application/sdp");
  EXPECT_EQ(RtspPlayer::Header(describe, "Content-base"), Uri("lesson.wmv") + "/");
  EXPECT_EQ(RtspPlayer::Header(describe, "Content-length"), std::to_string(stream.sdp.size()));
  EXPECT_EQ(describe.substr(describe.find("\r\n\r\n") + 4), stream.sdp);

  struct Setup {
    std::string segment;
    std::string asked;
    std::string answered;
  };
  const Setup setups[] = {
      {"stream=0", "0-1", "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=f2bde83e;mode=PLAY"},
      {"stream=1", "2-3", "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=bedf8d08;mode=PLAY"},
  };
  int cseq = 3;
  for (const Setup& s : setups) {
    player.Request("SETUP", Uri("lesson.wmv") + "/" + s.segment, cseq++,
                   "Transport: RTP/AVP/TCP;unicast;interleaved=" + s.asked + "\r\n");
    const std::string answer = player.NextMessage();
    EXPECT_EQ(RtspPlayer::Status(answer), 200);
    EXPECT_EQ(RtspPlayer::Header(answer, "Transport"), s.answered);
    EXPECT_EQ(RtspPlayer::Header(answer, "RealChallenge3"), "");
  }

  player.Request("PLAY", Uri("lesson.wmv") + "/", cseq++, "Range: npt=0.000-\r\n");
  const std::string play = player.NextMessage();
  EXPECT_EQ(RtspPlayer::Status(play), 200);
  EXPECT_EQ(RtspPlayer::Header(play, "RTP-Info"),
            "url=" + Uri("lesson.wmv") + "/stream=0;seq=0;rtptime=0,url=" + Uri("lesson.wmv") +
                "/stream=1;seq=0;rtptime=0");

  // The header packets (second 0), every second, then the end-of-stream
  // notice with the real length of its body.
  std::vector<SentFrame> frames;
  const std::string notice = ReadFrames(&player, false, &frames);
  ExpectSeconds(frames, stream, 0, stream.seconds);
  // The source's BYEs close the last second untouched, on each stream's
  // RTCP channel, and take no sequence number from their streams.
  ASSERT_GE(frames.size(), 2u);
  for (uint8_t s : stream.streams) {
    const SentFrame& bye = frames[frames.size() - stream.streams.size() + s];
    EXPECT_TRUE(bye.control) << int{s};
    EXPECT_EQ(bye.channel, TestStream::Channel(s) + 1);
    const std::vector<uint8_t> expected = TestStream::Bye(s);
    EXPECT_EQ(bye.rtcp, std::string(expected.begin(), expected.end()));
  }
  EXPECT_EQ(notice.rfind("SET_PARAMETER 127.0.0.1:1/lesson.wmv RTSP/1.0\r\n", 0), 0u) << notice;
  EXPECT_EQ(RtspPlayer::Header(notice, "X-Notice"), "2101 \"End-of-Stream Reached\"");
  EXPECT_EQ(RtspPlayer::Header(notice, "Content-type"), "application/x-wms-extension-cmd");
  EXPECT_EQ(RtspPlayer::Header(notice, "CSeq"), "1");
  EXPECT_EQ(RtspPlayer::Header(notice, "RTP-Info"),
            "url=" + Uri("lesson.wmv") + "/stream=0;seq=18,url=" + Uri("lesson.wmv") +
                "/stream=1;seq=18");
  const std::string body = notice.substr(notice.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "Session: 2\r\nEOF: true\r\n");
  EXPECT_EQ(RtspPlayer::Header(notice, "Content-length"), std::to_string(body.size()));

  // Nothing more comes before the answer to TEARDOWN, which ends the session.
  player.Request("TEARDOWN", Uri("lesson.wmv") + "/", cseq);
  frames.clear();
  const std::string teardown = ReadFrames(&player, false, &frames);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(RtspPlayer::Status(teardown), 200);
  EXPECT_EQ(RtspPlayer::Header(teardown, "CSeq"), std::to_string(cseq));
  EXPECT_TRUE(player.ReadToEnd());
}

TEST_F(RtspSessionTest, RealModeChallengesRdtSequencesAndEndPackets) {
  TestStream stream;
  stream.rdt = true;
  stream.seconds = 7;
  PlantStream("talk.rm", stream);
  RtspPlayer player(port_);
  player.Request("OPTIONS", Uri("talk.rm"), 1);
  EXPECT_FALSE(RtspPlayer::Header(player.NextMessage(), "RealChallenge1").empty());
  player.Request("DESCRIBE", Uri("talk.rm"), 2);
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200);
  for (int n = 0; n < 2; ++n) {
    player.Request("SETUP", Uri("talk.rm") + "/streamid=" + std::to_string(n), 3 + n,
                   "Transport: x-real-rdt/tcp;interleaved=" + std::to_string(n) + "\r\n");
    const std::string answer = player.NextMessage();
    EXPECT_EQ(RtspPlayer::Status(answer), 200);
    EXPECT_EQ(RtspPlayer::Header(answer, "Transport"),
              "x-real-rdt/tcp;interleaved=" + std::to_string(n));
    // The challenge answer goes with the first SETUP only.
    if (n == 0) {
      EXPECT_TRUE(std::regex_match(RtspPlayer::Header(answer, "RealChallenge3"),
                                   std::regex("[0-9a-f]{40},sdr=.{8}")));
    } else {
      EXPECT_EQ(RtspPlayer::Header(answer, "RealChallenge3"), "");
    }
  }
  // A Real range starts one second early, at a keyframe.
  player.Request("PLAY", Uri("talk.rm"), 5, "Range: npt=3-\r\n");
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200);
  std::vector<SentFrame> frames;
  int ends = 0;
  ASSERT_TRUE(ReadFramesUntil(&player, true, &frames, [&] {
    ends = 0;
    for (const SentFrame& f : frames)
      ends += f.rdt_end ? 1 : 0;
    return ends == 2;
  }));
  ExpectSeconds(frames, stream, 2, stream.seconds);
  // One end packet per stream, on channel 0, with the stream's next number.
  const uint16_t sent_per_stream = static_cast<uint16_t>((stream.seconds - 2) * 3);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames[frames.size() - 2].rdt_end);
  EXPECT_EQ(frames[frames.size() - 2].sequence, sent_per_stream);
  EXPECT_EQ(frames.back().sequence, sent_per_stream);
  // Real TEARDOWN closes at once.
  player.Request("TEARDOWN", Uri("talk.rm"), 6);
  frames.clear();
  EXPECT_EQ(RtspPlayer::Status(ReadFrames(&player, true, &frames)), 200);
  EXPECT_TRUE(frames.empty()); // no second set of end packets
  EXPECT_TRUE(player.ReadToEnd());
}

TEST_F(RtspSessionTest, RequestsOutOfOrderOrOutOfRangeAreRefused) {
  TestStream stream;
  stream.seconds = 10;
  PlantStream("a.wmv", stream);
  RtspPlayer player(port_);
  struct Step {
    std::string method;
    std::string headers;
    int status; // 0: no answer expected
  };
  const Step steps[] = {
      {"SETUP", "", 454}, // before DESCRIBE
      {"PLAY", "", 455},  // before DESCRIBE
      {"DESCRIBE", "", 200},
      {"PLAY", "", 455}, // before SETUP
      {"SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 200},
      {"PLAY", "Range: npt\r\n", 457},     // no room for the unit
      {"PLAY", "Range: npt=5\r\n", 457},   // no "-"
      {"PLAY", "Range: npt=x-\r\n", 457},  // not a number
      {"PLAY", "Range: npt=11-\r\n", 457}, // past the end
      {"SET_PARAMETER", "Ping: 1\r\n", 451},
      {"SET_PARAMETER", "Session: 2\r\n", 200},
      {"GET_PARAMETER", "", 200},
      {"RECORD", "", 0},
      {"ANNOUNCE", "", 0},
      {"OPTIONS", "", 200},
  };
  int cseq = 1;
  for (const Step& s : steps) {
    const std::string uri = Uri("a.wmv") + (s.method == "SETUP" ? "/stream=0" : "");
    player.Request(s.method, uri, cseq, s.headers);
    if (s.status != 0) {
      const std::string answer = player.NextMessage();
      EXPECT_EQ(RtspPlayer::Status(answer), s.status) << s.method << " " << s.headers;
      // A method without an answer does not shift the answers after it.
      EXPECT_EQ(RtspPlayer::Header(answer, "CSeq"), std::to_string(cseq)) << s.method;
    }
    ++cseq;
  }
  EXPECT_TRUE(player.frames.empty()); // nothing was played
}

TEST_F(RtspSessionTest, RangeStartsAtAKeyframeSecondAndAKeyframePacket) {
  struct Case {
    const char* name;
    std::set<uint32_t> keyframes;
    std::string range;
    uint32_t first_second;
  };
  const Case cases[] = {
      {"flag 7 back", {20}, "npt=27.5-", 20},
      {"no flag within 9 back", {10}, "npt=27-", 22},
      {"flag at the second itself", {22}, "npt=27-", 22},
      {"inside the preroll", {20}, "npt=4-", 0},
  };
  int player_number = 0;
  for (const Case& c : cases) {
    TestStream stream;
    stream.seconds = 30;
    stream.preroll_ms = 5000;
    stream.keyframe_seconds = c.keyframes;
    stream.key_place = 1; // the packets before it in a second are skipped
    const std::string file = "k" + std::to_string(player_number++) + ".wmv";
    PlantStream(file, stream);
    RtspPlayer player(port_);
    Prepare(&player, file, {"stream=0", "stream=1"});
    player.Request("PLAY", Uri(file), 9, "Range: " + c.range + "\r\n");
    EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200) << c.name;
    std::vector<SentFrame> frames;
    ReadFrames(&player, false, &frames);
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames[0].second, c.first_second) << c.name;
    // From 0 the header packets go whole; elsewhere the first is the keyframe.
    EXPECT_EQ(frames[0].place, c.first_second == 0 ? 0u : 1u) << c.name;
    EXPECT_EQ(frames[0].channel, 0) << c.name;
    EXPECT_EQ(frames.back().second, stream.seconds - 1) << c.name;
  }
}

TEST_F(RtspSessionTest, DamagedSecondIsDeletedNeverSentAndPlayedOnceSound) {
  TestStream stream;
  stream.seconds = 6;
  PlantStream("d.wmv", stream, /*skip=*/3);
  // Second 3's slot holds second 4's packets: it parses, but not as 3.
  Plant("d.wmv", 3, stream.SecondBytes(4));
  RtspPlayer player(port_);
  Prepare(&player, "d.wmv", {"stream=0", "stream=1"});
  player.Request("PLAY", Uri("d.wmv"), 9, "Range: npt=0-\r\n");
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200);
  std::vector<SentFrame> frames;
  ASSERT_TRUE(ReadFramesUntil(&player, false, &frames, [&] { return frames.size() == 3 * 6; }));
  EXPECT_TRUE(test::WaitUntil([&] { return !Held("d.wmv", 3); }));
  uint32_t fetch_from = 0;
  WithSession(1, [&](CRtspSession* s) {
    EXPECT_EQ(s->current_second(), 3u);
    fetch_from = s->next_fetch();
  });
  EXPECT_EQ(fetch_from, 3u);
  // A sound copy arrives: playing goes on from it.
  Plant("d.wmv", 3, stream.SecondBytes(3));
  EXPECT_EQ(RtspPlayer::Status(ReadFrames(&player, false, &frames)), 0); // the notice
  ExpectSeconds(frames, stream, 0, stream.seconds);
}

TEST_F(RtspSessionTest, SendingStaysWithinFortySecondsOfRealTime) {
  TestStream stream;
  stream.seconds = 60;
  PlantStream("p.wmv", stream);
  RtspPlayer player(port_);
  Prepare(&player, "p.wmv", {"stream=0", "stream=1"});
  const auto played = std::chrono::steady_clock::now();
  player.Request("PLAY", Uri("p.wmv"), 9, "Range: npt=0-\r\n");
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200);
  std::vector<SentFrame> frames;
  ASSERT_TRUE(ReadFramesUntil(&player, false, &frames, [&] { return frames.size() == 41 * 6; }));
  uint32_t current = 0;
  WithSession(1, [&](CRtspSession* s) { current = s->current_second(); });
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - played)
          .count();
  // The session's own clock started after ours: it cannot allow more.
  EXPECT_LE(current, static_cast<uint32_t>(elapsed) + CRtspSession::kSendAheadSeconds + 1);

  // An OPTIONS keep-alive while playing does not stop the stream: sending
  // goes on as real time passes.
  player.Request("OPTIONS", Uri("p.wmv"), 12);
  EXPECT_EQ(RtspPlayer::Status(ReadFrames(&player, false, &frames)), 200);
  ASSERT_TRUE(ReadFramesUntil(&player, false, &frames, [&] { return frames.size() >= 43 * 6; }));

  // PAUSE, then PLAY without a Range goes on where it stopped: every second
  // arrives once, in order.
  player.Request("PAUSE", Uri("p.wmv"), 10);
  std::string answer = ReadFrames(&player, false, &frames);
  EXPECT_EQ(RtspPlayer::Status(answer), 200);
  player.Request("PLAY", Uri("p.wmv"), 11);
  answer = ReadFrames(&player, false, &frames);
  EXPECT_EQ(RtspPlayer::Status(answer), 200);
  EXPECT_EQ(RtspPlayer::Header(ReadFrames(&player, false, &frames), "X-Notice"),
            "2101 \"End-of-Stream Reached\"");
  ExpectSeconds(frames, stream, 0, stream.seconds);
}

// A player that does not read: what waits for it stays below the output cap
// plus the one second that may go out while under it.
TEST_F(RtspSessionTest, QueuedOutputStaysUnderTheCap) {
  TestStream stream;
  stream.seconds = 40;
  stream.packet_bytes = 60000;
  stream.packets_per_stream = 3; // 360 kB a second
  PlantStream("o.wmv", stream);
  RtspPlayer player(port_);
  Prepare(&player, "o.wmv", {"stream=0", "stream=1"});
  player.Request("PLAY", Uri("o.wmv"), 9, "Range: npt=0-\r\n");
  const size_t second_bytes = 6 * (stream.packet_bytes + 4);
  size_t most = 0;
  uint32_t current = 0;
  // Watched for a few seconds (or until most of the stream went, which only
  // a session that ignores the cap can do to a player that does not read).
  test::WaitUntil(
      [&] {
        WithSession(1, [&](CRtspSession* s) {
          most = std::max(most, server_->FindClient(1)->output_size());
          current = s->current_second();
        });
        return current >= 35;
      },
      std::chrono::seconds(3));
  EXPECT_LT(most, CRtspSession::kMaxPendingOutput + second_bytes);
  WithSession(1, [&](CRtspSession* s) { current = s->current_second(); });
  EXPECT_LT(current, stream.seconds); // the player has not taken it all
}

TEST_F(RtspSessionTest, WindowsMediaTeardownOfOneStreamKeepsTheOther) {
  TestStream stream;
  PlantStream("t.wmv", stream);
  RtspPlayer player(port_);
  const std::vector<std::string> answers = Prepare(&player, "t.wmv", {"audio", "video"});
  EXPECT_EQ(RtspPlayer::Header(answers[0], "Transport"),
            "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=bedf8d08;mode=PLAY");
  EXPECT_EQ(RtspPlayer::Header(answers[1], "Transport"),
            "RTP/AVP/TCP;unicast;interleaved=4-5;ssrc=bedf8d2d;mode=PLAY");
  player.Request("TEARDOWN", Uri("t.wmv") + "/audio", 7);
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200);
  player.Request("GET_PARAMETER", Uri("t.wmv"), 8);
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200); // still open
  player.Request("TEARDOWN", Uri("t.wmv") + "/video", 9);
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200);
  EXPECT_TRUE(player.ReadToEnd());
}

TEST_F(RtspSessionTest, SourceIsAskedForTheNextMissingSecondOfTheWindow) {
  TestStream stream;
  stream.seconds = 30;
  Plant("s.wmv", 0, stream.MetaBytes());
  for (uint32_t s = 1; s < stream.seconds; ++s)
    if (s != 3 && s != 12 && s != 15 && s != 20 && s != 22)
      Plant("s.wmv", s, stream.SecondBytes(s));
  RtspPlayer player(port_);
  Prepare(&player, "s.wmv", {"stream=0"});
  uint32_t index = 0;
  int offset = 0;
  WithSession(1, [&](CRtspSession* s) { offset = s->NextChunkForSource(index); });
  EXPECT_EQ(offset, 3); // before PLAY the window starts at 0
  EXPECT_EQ(index, 3u);

  // From 10 the player gets 10 and 11; the window then starts at the missing
  // 12, where sending waits.
  player.Request("PLAY", Uri("s.wmv"), 9, "Range: npt=10-\r\n");
  EXPECT_EQ(RtspPlayer::Status(player.NextMessage()), 200);
  ASSERT_TRUE(test::WaitUntil([&] {
    uint32_t current = 0;
    WithSession(1, [&](CRtspSession* s) { current = s->current_second(); });
    return current == 12;
  }));
  struct Step {
    uint32_t mark_requested; // 0: none
    int offset;
    uint32_t index;
  };
  const Step steps[] = {{0, 0, 12}, {12, 3, 15}, {15, 8, 20}, {20, -1, 0}};
  for (const Step& step : steps) {
    WithSession(1, [&](CRtspSession* s) {
      if (step.mark_requested != 0)
        cache_->FindFile(IdOf("s.wmv"))->MarkRequested(step.mark_requested);
      EXPECT_EQ(s->window_base(), 12u);
      index = 0;
      offset = s->NextChunkForSource(index);
    });
    EXPECT_EQ(offset, step.offset) << step.mark_requested;
    if (step.offset >= 0) {
      EXPECT_EQ(index, step.index);
    }
  }
}

// Connections that hold a slot without using it are closed, and their
// sessions end: one that never completes a request, and one whose player
// falls silent past the session time-out.
TEST_F(RtspSessionTest, IdleConnectionsAreClosedOnADeadline) {
  test::RunOn(&thread_, [&] {
    RtspSessionDeps deps;
    deps.cache = cache_;
    deps.app = &app_;
    deps.first_request_ms = 300;
    deps.silence_ms = 600;
    session_mgr_.RegisterKind(CSessionMgr::kRtsp,
                              [deps](CConnection* c) { return CRtspSession::Create(c, deps); });
  });
  const struct {
    const char* name;
    std::string sent;
    bool answered;
  } cases[] = {
      {"nothing sent", "", false},
      {"a request never finished", "OPTIONS " + Uri("a.wmv") + " RTSP/1.0\r\nCSeq: 1\r\n", false},
      {"silent after a request", "OPTIONS " + Uri("a.wmv") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", true},
  };
  int32_t client = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++client;
    RtspPlayer player(port_);
    ASSERT_TRUE(player.connected());
    ASSERT_TRUE(test::WaitUntil([&] {
      bool found = false;
      test::RunOn(&thread_, [&] { found = server_->FindClient(client) != nullptr; });
      return found;
    }));
    player.Send(c.sent);
    std::vector<RtspPlayer::Item> items;
    EXPECT_TRUE(player.ReadToEnd(&items));
    ASSERT_EQ(items.size(), c.answered ? 1u : 0u);
    EXPECT_TRUE(test::WaitUntil([&] {
      bool gone = false;
      test::RunOn(&thread_, [&] {
        gone = server_->FindClient(client) == nullptr && session_mgr_.size() == 0;
      });
      return gone;
    }));
  }
}

// The origin host is a name: it is looked up off the engine thread, which
// answers the player while the name server is silent. Once the answer is
// here, a source that cannot be reached sends the session on to the next of
// the host's addresses, round and round.
TEST_F(RtspSessionTest, OriginNameIsLookedUpOffTheEngineThread) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  CChannelURL::SetNameLookupForTesting(
      [opened](const std::string& host, std::vector<uint32_t>* ips) {
        if (host != "sources.test")
          return false;
        opened.wait_for(std::chrono::seconds(20));
        *ips = {0x7F000002, 0x7F000003, 0x7F000004};
        return true;
      });
  RtspPlayer player(port_);
  const std::string uri = "rtsp://127.0.0.1:" + std::to_string(port_) +
                          "/f.wmv?url=7%7Cf.wmv%7Csources.test%7C7900%7C127.0.0.1%7C1";
  player.Request("DESCRIBE", uri, 1);
  // The lookup hangs; the engine thread does not.
  player.Request("GET_PARAMETER", uri, 2);
  const std::string answer = player.NextMessage();
  EXPECT_EQ(RtspPlayer::Status(answer), 200);
  EXPECT_EQ(RtspPlayer::Header(answer, "CSeq"), "2");
  WithSession(1, [&](CRtspSession* s) {
    s->OnSourceFailed(); // no address known yet: nowhere to move
    EXPECT_EQ(s->source_address().ip(), 0u);
  });
  gate->set_value();
  // The DESCRIBE waits for a meta chunk that never comes.
  ASSERT_TRUE(test::WaitUntil([&] {
    bool describing = false;
    test::RunOn(&thread_, [&] {
      CRtspServer* connection = server_->FindClient(1);
      auto* session =
          connection == nullptr
              ? nullptr
              : dynamic_cast<CRtspSession*>(session_mgr_.GetSession(connection->session_id()));
      describing = session != nullptr && session->player_state() == CRtspSession::kDescribing;
    });
    return describing;
  }));
  ASSERT_TRUE(test::WaitUntil([&] {
    uint32_t ip = 0;
    WithSession(1, [&](CRtspSession* s) {
      s->OnSourceFailed();
      ip = s->source_address().ip();
    });
    return ip != 0;
  }));
  std::vector<uint32_t> order;
  WithSession(1, [&](CRtspSession* s) {
    for (int i = 0; i < 4; ++i) {
      s->OnSourceFailed();
      EXPECT_EQ(s->source_address().port(), 7900);
      order.push_back(s->source_address().ip());
    }
  });
  CChannelURL::SetNameLookupForTesting({});
  ASSERT_EQ(order.size(), 4u);
  for (size_t i = 1; i < order.size(); ++i) {
    const uint32_t expected = order[i - 1] == 0x7F000004 ? 0x7F000002 : order[i - 1] + 1;
    EXPECT_EQ(order[i], expected) << i;
  }
}

} // namespace
} // namespace vod
