// The stream source program as it is run: a short H.264/AAC clip made by
// ffmpeg is served to a raw client speaking the stream-source protocol, and
// every answer must parse as the chunk it claims; paths outside the folder
// and broken requests are refused; --help and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "engine/base/byteorder.h"
#include "engine/wire/datapacket.h"
#include "engine/wire/sourcemessage.h"
#include "tests/servers/childprocess.h"
#include "tests/support/loopbackpeer.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ChildProcess;

struct Answer {
  uint8_t type = 0; // 0: the connection ended instead
  Bytes body;
};

// A blocking client of the protocol: a GET head before each message.
class RawSourceClient {
public:
  explicit RawSourceClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawSourceClient() { close(fd_); }
  bool connected() const { return connected_; }

  void SendRaw(const std::string& bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Send(uint8_t type, const Bytes& body) {
    const Bytes msg = BuildSourceMessage(FileId{}, type, body);
    SendRaw(SourceRequestHead("/x", "127.0.0.1", static_cast<uint32_t>(msg.size())) +
            std::string(msg.begin(), msg.end()));
  }
  void SendPath(uint8_t type, const std::string& path) {
    Bytes body(path.begin(), path.end());
    body.push_back(0);
    Send(type, body);
  }
  void AskSecond(uint32_t n) {
    Bytes body(8);
    StoreLE32(body.data(), n);
    StoreLE32(body.data() + 4, n);
    Send(kSrcRequestData, body);
  }
  Answer Read() {
    Answer a;
    uint8_t h[kSourceMsgHeaderBytes];
    if (!first_read_done_) {
      first_read_done_ = true;
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        uint8_t c;
        if (!ReadExact(&c, 1))
          return a;
        head += static_cast<char>(c);
      }
      EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    }
    if (!ReadExact(h, sizeof(h)))
      return a;
    a.body.resize(LoadLE32(h + 17));
    if (!ReadExact(a.body.data(), a.body.size()))
      return a;
    a.type = h[16];
    return a;
  }
  bool Closed() {
    uint8_t c;
    return recv(fd_, &c, 1, 0) <= 0;
  }

private:
  bool ReadExact(uint8_t* p, size_t n) { return test::ReadExact(fd_, p, n); }
  int fd_ = -1;
  bool connected_ = false;
  bool first_read_done_ = false;
};

uint16_t ListeningPort(ChildProcess* p) {
  std::smatch m;
  std::string out;
  const std::regex re("listening on ([0-9.]+):([0-9]+)");
  EXPECT_TRUE(test::WaitUntil([&] {
    out = p->Output();
    return std::regex_search(out, m, re);
  })) << out;
  return m.empty() ? 0 : static_cast<uint16_t>(std::stoi(m[2].str()));
}

class StreamSourceTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    std::filesystem::create_directories(dir_->path() + "/media/sub");
    test::MediaMaker maker(dir_->path());
    if (!test::MediaMaker::Available())
      return;
    test::MediaOptions options;
    options.seconds = 4;
    const std::string mp4 = maker.Make(test::MediaKind::kMp4MoovFirst, "clip.mp4", options);
    if (!mp4.empty())
      std::filesystem::rename(mp4, dir_->path() + "/media/sub/clip.wmv");
    std::ofstream(dir_->path() + "/media/notes.wmv") << "not media\n";
    std::ofstream(dir_->path() + "/secret.wmv") << "outside the folder\n";
    std::filesystem::create_symlink(dir_->path() + "/secret.wmv", dir_->path() + "/media/link.wmv");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!std::filesystem::exists(dir_->path() + "/media/sub/clip.wmv"))
      GTEST_SKIP() << "ffmpeg could not make the clip";
    ASSERT_TRUE(server_.Start({VOD_STREAMSRC_PROGRAM, "--root", dir_->path() + "/media", "--listen",
                               "127.0.0.1:0", "--log", "info"},
                              dir_->path() + "/server.log"));
    port_ = ListeningPort(&server_);
    ASSERT_NE(port_, 0);
  }

  static test::TempDir* dir_;
  ChildProcess server_;
  uint16_t port_ = 0;
};

test::TempDir* StreamSourceTest::dir_ = nullptr;

TEST_F(StreamSourceTest, ServesTheClipAsSecondsOfInterleavedRtp) {
  RawSourceClient c(port_);
  ASSERT_TRUE(c.connected());
  c.SendPath(kSrcPeerJoin, "/sub/clip.wmv");
  Answer join = c.Read();
  ASSERT_EQ(join.type, kSrcJoinAllow);
  ASSERT_EQ(join.body.size(), 8u);
  const uint32_t count = LoadLE32(join.body.data() + 4);
  EXPECT_GE(count, 4u);
  EXPECT_LE(count, 5u);

  c.SendPath(kSrcRequestMeta, "/sub/clip.wmv");
  Answer meta_answer = c.Read();
  ASSERT_EQ(meta_answer.type, kSrcReturnMeta);
  StreamMeta meta;
  std::string why;
  ASSERT_TRUE(ParseMetaBody(meta_answer.body, &meta, &why)) << why;
  EXPECT_EQ(meta.chunk_count, count);
  EXPECT_NE(meta.sdp.find("H264/90000"), std::string::npos) << meta.sdp;
  EXPECT_NE(meta.sdp.find("MPEG4-GENERIC/44100"), std::string::npos) << meta.sdp;
  EXPECT_NE(meta.sdp.find("a=control:video"), std::string::npos) << meta.sdp;
  EXPECT_NE(meta.sdp.find("a=control:audio"), std::string::npos) << meta.sdp;
  EXPECT_NE(meta.sdp.find("m=video 0 RTP/AVP 96"), std::string::npos) << meta.sdp;
  EXPECT_NE(meta.sdp.find("m=audio 0 RTP/AVP 97"), std::string::npos) << meta.sdp;
  // One keyframe a second (the clip's GOP is one second).
  for (uint32_t s = 0; s + 1 < count; ++s)
    EXPECT_TRUE(meta.IsKeyframeSecond(s)) << s;
  ASSERT_TRUE(meta.has_header);
  ASSERT_FALSE(meta.header.packets.empty());
  EXPECT_TRUE(meta.header.packets[0].keyframe());
  EXPECT_EQ(meta.header.packets[0].timestamp(), 0u);

  std::map<uint8_t, uint32_t> last_ts;
  std::map<uint8_t, size_t> packets_of;
  std::map<uint8_t, uint32_t> ssrc_of;
  std::vector<CDataPacket> byes;
  for (uint32_t n = 1; n < count; ++n) {
    SCOPED_TRACE(n);
    c.AskSecond(n);
    Answer data = c.Read();
    ASSERT_EQ(data.type, kSrcReturnData);
    SecondChunk second;
    ASSERT_TRUE(ParseSecondChunk(data.body, &second, &why)) << why;
    EXPECT_EQ(second.index, n);
    for (const CDataPacket& p : second.packets) {
      if (p.is_control()) {
        byes.push_back(p);
        continue;
      }
      EXPECT_TRUE(byes.empty()) << "media after the end of a stream";
      ssrc_of[p.media_kind()] = LoadBE32(p.payload().data() + 8);
      const uint8_t want_channel = p.media_kind() == kMediaVideo ? 4 : 2;
      EXPECT_EQ(p.channel(), want_channel);
      EXPECT_EQ(p.stream_number(), p.media_kind() == kMediaVideo ? 0 : 1);
      EXPECT_EQ(p.transport_kind(), kTransportRtp);
      EXPECT_EQ(p.payload()[0] >> 6, 2); // RTP version 2
      // The payload type the SDP gives the stream's m= line.
      EXPECT_EQ(p.payload()[1] & 0x7f, p.media_kind() == kMediaVideo ? 96 : 97);
      EXPECT_EQ(LoadBE32(p.payload().data() + 4), p.timestamp());
      ++packets_of[p.media_kind()];
      last_ts[p.media_kind()] = p.timestamp();
    }
    // Video timestamps (90 kHz) of second n lie around n seconds.
    const double video_seconds = last_ts[kMediaVideo] / 90000.0;
    EXPECT_GE(video_seconds, n - 0.2);
    EXPECT_LT(video_seconds, n + 1.2);
  }
  EXPECT_GT(packets_of[kMediaVideo], 0u);
  EXPECT_GT(packets_of[kMediaAudio], 0u);
  // The last second ends each stream with a receiver report and a BYE from
  // the stream's SSRC, on the RTCP channel after its RTP one: what makes
  // players stop by themselves.
  ASSERT_EQ(byes.size(), 2u);
  for (const CDataPacket& bye : byes) {
    SCOPED_TRACE(MediaKindName(bye.media_kind()));
    EXPECT_EQ(bye.channel(), bye.media_kind() == kMediaVideo ? 5 : 3);
    const auto rtcp = bye.payload();
    ASSERT_EQ(rtcp.size(), 16u);
    EXPECT_EQ(rtcp[1], 201); // RR
    EXPECT_EQ(rtcp[9], kRtcpBye);
    EXPECT_EQ(LoadBE32(rtcp.data() + 12), ssrc_of[bye.media_kind()]);
  }

  c.AskSecond(count); // past the end
  EXPECT_EQ(c.Read().type, kSrcDataFail);
  c.AskSecond(0); // second 0 is in the meta chunk only
  EXPECT_EQ(c.Read().type, kSrcDataFail);
  c.Send(kSrcByeRequest, {});
  EXPECT_TRUE(c.Closed());
}

TEST_F(StreamSourceTest, PathsOutsideTheFolderOrNotMediaAreRejected) {
  const char* paths[] = {
      "/../secret.wmv", // climbs out
      "/sub/../../secret.wmv",
      "/link.wmv",       // a link that points out of the folder
      "/missing.wmv",    //
      "/notes.wmv",      // not a media file
      "\\sub\\clip.wmv", //
      "/sub",            // a folder
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    RawSourceClient c(port_);
    c.SendPath(kSrcPeerJoin, path);
    EXPECT_EQ(c.Read().type, kSrcJoinReject);
  }
  RawSourceClient c(port_);
  c.SendPath(kSrcPeerJoin, "sub/clip.wmv"); // relative is the same file
  EXPECT_EQ(c.Read().type, kSrcJoinAllow);
}

TEST_F(StreamSourceTest, BrokenRequestsCloseTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"message without its head", std::string(21, '\0')},
      {"endless head", "GET / HTTP/1.0\r\n" + std::string(9000, 'x')},
      {"body over the cap",
       [] {
         Bytes msg = BuildSourceMessage(FileId{}, kSrcPeerJoin, {});
         StoreLE32(msg.data() + 17, 1u << 30);
         return SourceRequestHead("/x", "127.0.0.1", 21) + std::string(msg.begin(), msg.end());
       }()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawSourceClient c(port_);
    c.SendRaw(k.bytes);
    EXPECT_TRUE(c.Closed());
  }
  // The server still answers.
  RawSourceClient c(port_);
  c.SendPath(kSrcPeerJoin, "/sub/clip.wmv");
  EXPECT_EQ(c.Read().type, kSrcJoinAllow);
}

TEST_F(StreamSourceTest, HelpAndCleanStop) {
  ChildProcess help;
  ASSERT_TRUE(help.Start({VOD_STREAMSRC_PROGRAM, "--help"}, dir_->path() + "/help.log"));
  int status = 0;
  ASSERT_TRUE(test::WaitUntil([&] { return help.Exited(&status); }));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(help.Output().find("Usage: vodstreamsrc"), std::string::npos);

  RawSourceClient idle(port_); // a connection open at the stop must not hold it up
  ASSERT_TRUE(server_.Stop(SIGTERM, std::chrono::seconds(10), &status));
  ASSERT_TRUE(WIFEXITED(status)) << server_.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(server_.Output().find("stopped (Terminated)"), std::string::npos) << server_.Output();
}

} // namespace
} // namespace vod
