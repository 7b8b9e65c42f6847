// HTTP playback end to end: a running engine (vodrun with libvod.so) between
// real players (curl, ffprobe, ffmpeg) and a private nginx as the origin,
// with media made by ffmpeg and ".zqcrc" side files made by the mkcrc code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/media/flvheader.h"
#include "tests/support/freeport.h"
#include "tests/support/loopbackpeer.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/media/mediaprobe.h"
#include "tests/support/media/nginxserver.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/media/vodengine.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"
#include "tests/support/waituntil.h"
#include "tools/mkcrc/crcsidefile.h"

namespace vod {
namespace {

using std::chrono::seconds;

using test::FreePort;

using test::ReadFile;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using test::CountOf;

// What curl saw: status, headers (names lower-cased) and the body file.
struct Fetch {
  int exit_code = -1;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A web server of our own for answers nginx does not give: each connection's
// request (its head) gets `answer(request)` and the connection is closed.
// Connections are served one after another.
class RawOrigin {
public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit RawOrigin(Answer answer) : answer_(std::move(answer)) {
    fd_ = test::ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawOrigin() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits `ms` unless the server is stopping (for answers that come late).
  bool Wait(int ms) const {
    for (int waited = 0; waited < ms && !stop_; waited += 50)
      usleep(50000);
    return !stop_;
  }

private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0)
        continue;
      const std::string request = test::ReadHead(client);
      const std::string reply = answer_(request);
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The test media, made once for the whole suite.
struct Media {
  std::string dir;
  std::string mp4;      // moov first, 20 s
  std::string mp4_last; // moov after mdat
  std::string flv;      // with an onMetaData keyframe index
  std::string bin;      // 350000 random bytes (4 chunks, the last one short)
  std::string plain;    // 350000 random bytes without a side file
  std::string bad;      // 300000 random bytes whose side file is wrong for chunk 2
};

class HttpSessionE2ETest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test::NginxServer::Available() || !test::MediaMaker::Available() ||
        !test::ProgramExists("curl"))
      return;
    media_dir_ = new test::TempDir();
    Media m;
    m.dir = media_dir_->path();
    test::MediaMaker maker(m.dir);
    test::MediaOptions options;
    options.seconds = 20;
    m.mp4 = maker.Make(test::MediaKind::kMp4MoovFirst, "a.mp4", options);
    m.mp4_last = maker.Make(test::MediaKind::kMp4MoovLast, "last.mp4", options);
    m.flv = maker.Make(test::MediaKind::kFlvKeyframes, "v.flv", options);
    std::mt19937 random(5);
    std::string bytes(350000, '\0');
    for (char& c : bytes)
      c = static_cast<char>(random());
    m.bin = m.dir + "/data.bin";
    WriteFile(m.bin, bytes);
    // Without a side file: chunks go out while they arrive from the origin.
    m.plain = m.dir + "/plain.bin";
    std::reverse(bytes.begin(), bytes.end());
    WriteFile(m.plain, bytes);
    std::reverse(bytes.begin(), bytes.end());
    m.bad = m.dir + "/bad.bin";
    WriteFile(m.bad, bytes.substr(0, 300000));
    std::string error;
    for (const std::string& f : {m.mp4, m.mp4_last, m.flv, m.bin, m.bad}) {
      if (f.empty() || !CrcSideFile::Write(f, "", &error))
        return;
    }
    // Chunk 2 of bad.bin: the list says something else, so it never passes.
    std::string side = ReadFile(m.bad + ".zqcrc");
    side[8] = static_cast<char>(side[8] ^ 0x5A);
    WriteFile(m.bad + ".zqcrc", side);
    media_ = new Media(m);
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
    delete media_dir_;
    media_dir_ = nullptr;
  }

  void SetUp() override {
    if (media_ == nullptr)
      GTEST_SKIP() << "nginx, ffmpeg or curl missing (or the media could not be made)";
    std::string error;
    // Redirecting locations: nginx makes the Location absolute with its port.
    const std::string extra = "location = /moved.bin { return 302 /data.bin; }\n"
                              "location = /perm.bin { return 301 /data.bin; }\n"
                              "location = /loop.bin { return 302 /loop.bin; }\n"
                              // A redirect by name: looked up off the engine thread.
                              "location = /named.bin { return 302 "
                              "http://localhost:$server_port/data.bin; }\n"
                              // An origin that ignores Range and sends whole files.
                              "location /norange/ { max_ranges 0; alias " +
                              media_->dir +
                              "/; }\n"
                              // An origin that calls every file a page.
                              "location ^~ /typed/ { types {} default_type text/html; alias " +
                              media_->dir + "/; }\n";
    ASSERT_TRUE(nginx_.Start(media_->dir, &error, extra)) << error;
    origin_port_ = nginx_.port();
    engine_ = std::make_unique<test::VodEngine>(VODRUN_PATH, work_.path());
    http_port_ = engine_->http_port();
    ASSERT_TRUE(engine_->Start()) << engine_->Log();
  }

  // The player URL for `path` on the origin.
  std::string PlayerUrl(const std::string& path, const std::string& extra = "",
                        uint16_t origin_port = 0) const {
    const std::string channel = "7|" + path + "|127.0.0.1|" +
                                std::to_string(origin_port != 0 ? origin_port : origin_port_) +
                                "|127.0.0.1|" + std::to_string(tracker_port_);
    std::string encoded;
    for (char c : channel)
      encoded += c == '|' ? std::string("%7C") : std::string(1, c);
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/play?url=" + encoded + extra;
  }

  Fetch Curl(const std::string& url, const std::vector<std::string>& options = {},
             int max_seconds = 60) {
    const std::string head = work_.path() + "/head.txt";
    const std::string body = work_.path() + "/body.bin";
    std::filesystem::remove(head);
    std::filesystem::remove(body);
    std::vector<std::string> argv = {"curl", "-s", "--max-time", std::to_string(max_seconds),
                                     "-D",   head, "-o",         body};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    const auto run = test::RunSubprocess(argv, seconds(max_seconds + 30));
    Fetch fetch;
    fetch.exit_code = run.exit_code;
    fetch.body = ReadFile(body);
    const std::string text = ReadFile(head);
    if (text.size() > 12)
      fetch.status = std::atoi(text.c_str() + 9);
    for (size_t at = text.find("\r\n"); at != std::string::npos;) {
      const size_t end = text.find("\r\n", at + 2);
      const std::string line = text.substr(at + 2, end == std::string::npos ? end : end - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fetch.headers[name] = line.substr(colon + 2);
      }
      at = end;
    }
    return fetch;
  }

  // One request on a raw connection: everything received until the engine
  // closes it (closed) or 10 s pass without a byte.
  struct Raw {
    std::string received;
    bool closed = false;
  };
  static int Connect(uint16_t port) {
    const int fd = test::ConnectToLoopback(port);
    if (fd < 0)
      return -1;
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    return fd;
  }
  static Raw ReadToClose(int fd) {
    Raw raw;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        raw.closed = n == 0;
        break;
      }
      raw.received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return raw;
  }
  std::string RawRequest(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_port_) +
           "\r\n\r\n";
  }

  static Media* media_;
  static test::TempDir* media_dir_;
  test::TempDir work_;
  test::NginxServer nginx_;
  std::unique_ptr<test::VodEngine> engine_;
  uint16_t origin_port_ = 0;
  uint16_t http_port_ = 0;
  uint16_t tracker_port_ = FreePort(SOCK_DGRAM);
};

Media* HttpSessionE2ETest::media_ = nullptr;
test::TempDir* HttpSessionE2ETest::media_dir_ = nullptr;

TEST_F(HttpSessionE2ETest, FullDownloadFromOriginThenFromCacheAlsoAfterRestart) {
  const std::map<std::string, std::string> files = {{"/a.mp4", ReadFile(media_->mp4)},
                                                    {"/data.bin", ReadFile(media_->bin)},
                                                    {"/plain.bin", ReadFile(media_->plain)}};
  for (const auto& [path, bytes] : files) {
    const Fetch fetch = Curl(PlayerUrl(path));
    EXPECT_EQ(fetch.status, 200) << path;
    EXPECT_EQ(fetch.Header("content-length"), std::to_string(bytes.size())) << path;
    EXPECT_TRUE(fetch.body == bytes) << path << ": " << fetch.body.size() << " bytes";
  }
  nginx_.Stop();
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      engine_->Stop();
      ASSERT_TRUE(engine_->Start()) << engine_->Log();
    }
    for (const auto& [path, bytes] : files) {
      const Fetch fetch = Curl(PlayerUrl(path), {}, 20);
      EXPECT_EQ(fetch.status, 200) << path << " run " << run;
      EXPECT_TRUE(fetch.body == bytes)
          << path << " run " << run << ": " << fetch.body.size() << " bytes\n"
          << engine_->Log().substr(0, 20000);
    }
  }
}

TEST_F(HttpSessionE2ETest, HeadAnswersSizeAndTypeOnly) {
  const Fetch fetch = Curl(PlayerUrl("/data.bin"), {"-I"});
  EXPECT_EQ(fetch.status, 200);
  EXPECT_EQ(fetch.Header("content-length"), "350000");
  EXPECT_EQ(fetch.Header("content-type"), "application/octet-stream");
  // curl -I writes the head to the output too: nothing may follow it.
  EXPECT_EQ(fetch.body.find("\r\n\r\n"), fetch.body.size() - 4) << fetch.body;
}

TEST_F(HttpSessionE2ETest, RangeRequestsGiveTheirBytesStatusAndContentRange) {
  const std::string file = ReadFile(media_->bin);
  struct Case {
    std::string range;
    int status;
    uint64_t first, last;
  };
  const Case cases[] = {
      {"100-", 206, 100, 349999},             // open, inside chunk 1, to the short last chunk
      {"150000-250000", 206, 150000, 250000}, // closed, across a chunk boundary
      {"204800-204899", 206, 204800, 204899}, // one chunk, at its first byte
      {"0-", 200, 0, 349999},                 // chunk 1 from 0 keeps 200
      {"300000-999999", 206, 300000, 349999}, // end past the file
  };
  // A range that starts past the end is refused in so many words.
  for (const std::string range : {"350000-", "400000-500000"}) {
    const Fetch fetch = Curl(PlayerUrl("/data.bin"), {"-H", "Range: bytes=" + range});
    EXPECT_EQ(fetch.status, 416) << range;
    EXPECT_EQ(fetch.Header("content-range"), "bytes */350000") << range;
    EXPECT_EQ(fetch.body, "") << range;
  }
  for (const Case& c : cases) {
    const Fetch fetch = Curl(PlayerUrl("/data.bin"), {"-H", "Range: bytes=" + c.range});
    EXPECT_EQ(fetch.status, c.status) << c.range;
    EXPECT_EQ(fetch.Header("content-range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/350000")
        << c.range;
    EXPECT_EQ(fetch.Header("content-length"), std::to_string(c.last - c.first + 1)) << c.range;
    EXPECT_TRUE(fetch.body == file.substr(c.first, c.last - c.first + 1))
        << c.range << ": " << fetch.body.size() << " bytes";
  }
}

// "start" on a file that is neither FLV nor MP4 is a byte offset: the answer
// starts at its chunk's first byte and its headers say so.
TEST_F(HttpSessionE2ETest, ByteStartOnOtherFilesBeginsAtItsChunk) {
  const std::string file = ReadFile(media_->bin);
  const Fetch fetch = Curl(PlayerUrl("/data.bin", "&start=150000"));
  EXPECT_EQ(fetch.status, 206);
  EXPECT_EQ(fetch.Header("content-range"), "bytes 102400-349999/350000");
  EXPECT_EQ(fetch.Header("content-length"), "247600");
  EXPECT_TRUE(fetch.body == file.substr(102400)) << fetch.body.size();
}

TEST_F(HttpSessionE2ETest, Mp4StartIsAShorterPlayableMovie) {
  const test::ProbeResult whole = test::MediaProbe::Probe(media_->mp4);
  ASSERT_TRUE(whole.ok) << whole.error;
  const Fetch fetch = Curl(PlayerUrl("/a.mp4", "&start=12.5"));
  EXPECT_EQ(fetch.status, 200);
  EXPECT_EQ(fetch.Header("content-type"), "video/mp4");
  EXPECT_EQ(fetch.Header("content-length"), std::to_string(fetch.body.size()));
  const std::string cut = work_.path() + "/cut.mp4";
  WriteFile(cut, fetch.body);
  const test::ProbeResult probe = test::MediaProbe::Probe(cut);
  ASSERT_TRUE(probe.ok) << probe.error;
  // The answer starts at the keyframe at or before the asked time, so that
  // it decodes from its first frame.
  const test::MediaOptions made;
  const double gop_seconds = static_cast<double>(made.gop) / made.fps;
  const double keyframe = std::floor(12.5 / gop_seconds) * gop_seconds;
  EXPECT_NEAR(probe.duration, whole.duration - keyframe, 1.0 / made.fps + 0.03)
      << "whole " << whole.duration << " cut " << probe.duration;
  std::string log;
  EXPECT_TRUE(test::MediaProbe::Decodes(cut, &log)) << log;
  // Players read such an answer with Range requests of their own (ffmpeg
  // looks at its end): the engine answers them on the answer's bytes.
  const std::string url = PlayerUrl("/a.mp4", "&start=12.5");
  const test::ProbeResult direct = test::MediaProbe::Probe(url);
  ASSERT_TRUE(direct.ok) << direct.error;
  EXPECT_NEAR(direct.duration, probe.duration, 0.001);
  const Fetch tail = Curl(url, {"-H", "Range: bytes=1000-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.Header("content-range"), "bytes 1000-" + std::to_string(fetch.body.size() - 1) +
                                              "/" + std::to_string(fetch.body.size()));
  EXPECT_TRUE(tail.body == fetch.body.substr(1000));
}

// The moov after the media is fetched from the end of the file: the seek is
// honoured (cut at the keyframe at 5 s), not answered with the whole file.
TEST_F(HttpSessionE2ETest, Mp4StartWithMoovAfterMdatIsASeekToo) {
  const test::ProbeResult whole = test::MediaProbe::Probe(media_->mp4_last);
  ASSERT_TRUE(whole.ok) << whole.error;
  const Fetch fetch = Curl(PlayerUrl("/last.mp4", "&start=5"));
  EXPECT_EQ(fetch.status, 200);
  const std::string cut = work_.path() + "/cut-last.mp4";
  WriteFile(cut, fetch.body);
  const test::ProbeResult probe = test::MediaProbe::Probe(cut);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_NEAR(probe.duration, whole.duration - 5, 0.05);
  std::string log;
  EXPECT_TRUE(test::MediaProbe::Decodes(cut, &log)) << log;
}

TEST_F(HttpSessionE2ETest, FlvStartAtAKeyframeIsTheFileHeadAndTheRest) {
  const std::string file = ReadFile(media_->flv);
  CFlvHeader head;
  head.SetChunk({reinterpret_cast<const uint8_t*>(file.data()),
                 std::min<size_t>(file.size(), CFlvHeader::kMaxHeldBytes)});
  head.Parse();
  const std::vector<double>& positions = head.metadata().filepositions;
  ASSERT_GE(positions.size(), 4u);
  // A keyframe past chunk 1, so the head must come from a chunk not sent.
  size_t pick = positions.size() / 2;
  const uint64_t start = static_cast<uint64_t>(positions[pick]);
  const Fetch fetch = Curl(PlayerUrl("/v.flv", "&start=" + std::to_string(start)));
  EXPECT_EQ(fetch.status, 200);
  EXPECT_EQ(fetch.Header("content-type"), "video/x-flv");
  ASSERT_EQ(fetch.body.size(), 13 + file.size() - start);
  EXPECT_EQ(fetch.body.substr(0, 13), file.substr(0, 13));
  EXPECT_TRUE(fetch.body.substr(13) == file.substr(start));
}

TEST_F(HttpSessionE2ETest, ChunkFailingItsCrcIsNeverSentAndIsFetchedAgain) {
  const std::string file = ReadFile(media_->bad);
  // Long enough for the 10 s retry of a fetched chunk.
  const Fetch fetch = Curl(PlayerUrl("/bad.bin"), {}, 13);
  EXPECT_EQ(fetch.status, 200);
  // Chunk 1 passes; chunk 2 never does: the player stalls after chunk 1.
  EXPECT_TRUE(fetch.body == file.substr(0, 102400)) << fetch.body.size() << " bytes";
  const std::string log = engine_->Log();
  EXPECT_GE(CountOf(log, "check crc32 failed! chunk: 2"), 2u) << log.substr(0, 20000);
  EXPECT_EQ(CountOf(log, "check crc32 failed! chunk: 1\n"), 0u);
}

// A data chunk answer holds at most one chunk: an origin that ignores Range
// gets a file of exactly one chunk through, and a longer one never (no wrong
// chunk is stored or sent).
TEST_F(HttpSessionE2ETest, OriginIgnoringRangeIsCutAtOneChunk) {
  const std::string file = ReadFile(media_->bin);
  WriteFile(media_->dir + "/one.bin", file.substr(0, 102400));
  const Fetch one = Curl(PlayerUrl("/norange/one.bin"), {}, 20);
  EXPECT_EQ(one.status, 200);
  EXPECT_TRUE(one.body == file.substr(0, 102400)) << one.body.size();
  WriteFile(media_->dir + "/two.bin", file.substr(0, 102401));
  const Fetch two = Curl(PlayerUrl("/norange/two.bin"), {}, 3);
  EXPECT_EQ(two.body.size(), 0u);
  EXPECT_NE(engine_->Log().find("web server sent more than 102400 bytes for chunk 1"),
            std::string::npos);
}

TEST_F(HttpSessionE2ETest, SilentPlayerIsDropped) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(http_port_);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char byte = 0;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0); // closed by the engine, nothing said
  close(fd);
}

TEST_F(HttpSessionE2ETest, MissingFileGetsThe404Page) {
  const Fetch fetch = Curl(PlayerUrl("/missing.bin"), {}, 30);
  EXPECT_EQ(fetch.status, 404);
  EXPECT_NE(fetch.body.find("<h1>404 Not Found</h1>"), std::string::npos) << fetch.body;
}

TEST_F(HttpSessionE2ETest, RedirectingOriginIsFollowed) {
  const std::string file = ReadFile(media_->bin);
  for (const std::string path : {"/moved.bin", "/perm.bin", "/named.bin"}) {
    const Fetch fetch = Curl(PlayerUrl(path), {}, 30);
    EXPECT_EQ(fetch.status, 200) << path;
    EXPECT_TRUE(fetch.body == file) << path << ": " << fetch.body.size() << " bytes";
  }
  // A redirect loop ends in the 404 page instead of asking for ever.
  const Fetch loop = Curl(PlayerUrl("/loop.bin"), {}, 40);
  EXPECT_EQ(loop.status, 404);
}

// A page on another site that rebinds its name to 127.0.0.1 still sends its
// own name as Host: only our own names with our port are served.
TEST_F(HttpSessionE2ETest, HostOtherThanOurOwnIsRefused) {
  const std::string port = std::to_string(http_port_);
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200}, {"LocalHost:" + port, 200},
      {"evil.example:" + port, 403}, {"evil.example", 403},      {"127.0.0.1", 403},
      {"127.0.0.1:1" + port, 403},   {"127.0.0.2:" + port, 403},
  };
  for (const auto& [host, status] : cases) {
    const Fetch fetch = Curl(PlayerUrl("/data.bin"), {"-H", "Host: " + host}, 20);
    EXPECT_EQ(fetch.status, status) << host;
    if (status == 403) {
      EXPECT_NE(fetch.body.find("403 Forbidden"), std::string::npos) << host;
    }
  }
}

// The player gets our type for the file's extension, told not to sniff,
// whatever the web server called it; no cross-origin header is ever sent.
TEST_F(HttpSessionE2ETest, ContentTypeIsOursByExtensionNeverTheOrigins) {
  struct Case {
    std::string path;
    std::vector<std::string> options;
    std::string type;
  };
  const Case cases[] = {
      {"/typed/data.bin", {}, "application/octet-stream"},
      {"/typed/data.bin", {"-I"}, "application/octet-stream"},
      {"/typed/data.bin", {"-H", "Range: bytes=100-"}, "application/octet-stream"},
      {"/typed/v.flv", {}, "video/x-flv"},
      {"/typed/a.mp4", {}, "video/mp4"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-H", "Origin: http://evil.example"});
    const Fetch fetch = Curl(PlayerUrl(c.path), options, 30);
    EXPECT_EQ(fetch.Header("content-type"), c.type) << c.path;
    EXPECT_EQ(fetch.Header("x-content-type-options"), "nosniff") << c.path;
    for (const auto& [name, value] : fetch.headers)
      EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos) << name << ": " << value;
  }
}

// An operator who lists the sites the engine serves (TARSEL_SITES, here from
// the settings file) keeps pages from sending it anywhere else: nothing is
// fetched from, nor a tracker taken at, a site not on the list, and a listed
// origin cannot redirect the engine to one.
TEST_F(HttpSessionE2ETest, OnlyListedSitesAreServed) {
  const std::string file = ReadFile(media_->bin);
  const std::string config = work_.path() + "/xdg";
  std::filesystem::create_directories(config + "/tarsel");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Case {
    const char* sites;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"media.example", "/data.bin", 403},
      {"Media.Example, 127.0.0.1", "/data.bin", 200},
      {"127.0.0.1", "/named.bin", 404}, // redirects to localhost
      {"127.0.0.1 localhost", "/named.bin", 200},
  };
  for (const Case& c : cases) {
    WriteFile(config + "/tarsel/settings", std::string("sites = ") + c.sites + "\n");
    engine_->Stop();
    ASSERT_TRUE(engine_->Start()) << engine_->Log();
    const Fetch fetch = Curl(PlayerUrl(c.path), {}, 30);
    EXPECT_EQ(fetch.status, c.status) << c.sites << " " << c.path;
    if (c.status == 200)
      EXPECT_TRUE(fetch.body == file) << fetch.body.size() << " bytes";
    else
      EXPECT_NE(engine_->Log().find("refused (TARSEL_SITES)"), std::string::npos);
  }
  unsetenv("XDG_CONFIG_HOME");
}

// A connection whose request was answered or refused is closed, so
// connections a page leaves open cannot use up the server's slots.
TEST_F(HttpSessionE2ETest, AnsweredOrRefusedConnectionsAreClosed) {
  const std::string file = ReadFile(media_->bin);
  const std::string full = PlayerUrl("/data.bin");
  const std::string target = full.substr(full.find("/play"));
  const std::string missing = PlayerUrl("/missing.bin");
  struct Case {
    const char* name;
    std::string request;
    std::string expect; // the start of what is received
  };
  const Case cases[] = {
      {"no url", RawRequest("/play?x=1"), "HTTP/1.1 400 Bad Request"},
      {"bad url", RawRequest("/play?url=nothing"), "HTTP/1.1 400 Bad Request"},
      {"answered", RawRequest(target), "HTTP/1.1 200 OK"},
      {"HEAD",
       "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_port_) + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"missing file", RawRequest(missing.substr(missing.find("/play"))), "HTTP/1.1 404"},
      {"other host",
       "GET " + target + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(http_port_) +
           "\r\n\r\n",
       "HTTP/1.1 403"},
      {"cross-domain policy", RawRequest("/crossdomain.xml"), "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    const int fd = Connect(http_port_);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(send(fd, c.request.data(), c.request.size(), 0),
              static_cast<ssize_t>(c.request.size()));
    const Raw raw = ReadToClose(fd);
    EXPECT_TRUE(raw.closed) << c.name << " left open after " << raw.received.size() << " bytes";
    EXPECT_EQ(raw.received.substr(0, c.expect.size()), c.expect) << c.name;
    if (std::string(c.name) == "answered") {
      EXPECT_TRUE(raw.received.size() > file.size() &&
                  raw.received.substr(raw.received.size() - file.size()) == file);
    }
  }
  // More refused requests than the server holds connections: a player is
  // still served after them.
  std::vector<int> fds;
  for (int i = 0; i < 260; ++i) {
    const int fd = Connect(http_port_);
    if (fd < 0)
      continue;
    const std::string request = RawRequest("/play?x=" + std::to_string(i));
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!ReadToClose(fds[i]).closed) {
      ADD_FAILURE() << "refused connection " << i << " left open";
      for (size_t j = i + 1; j < fds.size(); ++j)
        close(fds[j]);
      break;
    }
  }
  const Fetch fetch = Curl(full, {}, 30);
  EXPECT_EQ(fetch.status, 200);
  EXPECT_TRUE(fetch.body == file) << fetch.body.size();
}

// A side file that does not have one value per chunk belongs to another
// version of the file: it is ignored (and said so), not obeyed.
TEST_F(HttpSessionE2ETest, CrcListOfTheWrongLengthIsIgnored) {
  const std::string file = ReadFile(media_->bin);
  WriteFile(media_->dir + "/other.bin", file);
  std::string side = ReadFile(media_->bin + ".zqcrc");
  for (char& c : side)
    c = static_cast<char>(c ^ 0x33);                                     // every value wrong ...
  WriteFile(media_->dir + "/other.bin.zqcrc", side + side.substr(0, 4)); // ... and one too many
  const Fetch fetch = Curl(PlayerUrl("/other.bin"), {}, 20);
  EXPECT_EQ(fetch.status, 200);
  EXPECT_TRUE(fetch.body == file) << fetch.body.size();
  EXPECT_NE(engine_->Log().find("CRC side file ignored: 6 values for 5 chunks"), std::string::npos);
}

// A chunk answer that ends early with no length to tell is not a chunk: it
// is neither stored nor sent in place of the chunk.
TEST_F(HttpSessionE2ETest, ChunkAnswerEndingEarlyIsNotStored) {
  const std::string file = ReadFile(media_->bin);
  RawOrigin origin([&file](const std::string& request) -> std::string {
    if (request.find(".zqcrc") != std::string::npos)
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const size_t range = request.find("Range: bytes=");
    if (range == std::string::npos) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) +
             "\r\nConnection: close\r\n\r\n";
    }
    const uint64_t first = std::strtoull(request.c_str() + range + 13, nullptr, 10);
    const uint64_t last = std::min<uint64_t>(first + 102399, file.size() - 1);
    // Half the bytes, then the close: no Content-Length says they are short.
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(file.size()) +
           "\r\nConnection: close\r\n\r\n" + file.substr(first, (last - first + 1) / 2);
  });
  const Fetch fetch = Curl(PlayerUrl("/short.bin", "", origin.port()), {}, 4);
  EXPECT_TRUE(file.compare(0, fetch.body.size(), fetch.body) == 0)
      << fetch.body.size() << " bytes, not the file's first ones";
  EXPECT_LT(fetch.body.size(), 102400u);
  EXPECT_NE(engine_->Log().find("has 51200 bytes where 102400 were expected, not stored"),
            std::string::npos);
}

// The 404 page after the 10 s meta wait is the connection's one answer: a
// meta that comes later writes nothing more, and the connection is closed.
TEST_F(HttpSessionE2ETest, MetaAfterThe404WritesNothingMore) {
  RawOrigin* self = nullptr;
  RawOrigin origin([&self](const std::string& request) -> std::string {
    if (request.find("Range:") == std::string::npos &&
        request.find(".zqcrc") == std::string::npos && self != nullptr)
      self->Wait(11000);
    return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n";
  });
  self = &origin;
  const std::string url = PlayerUrl("/late.bin", "", origin.port());
  const int fd = Connect(http_port_);
  ASSERT_GE(fd, 0);
  timeval wait{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  const std::string request = RawRequest(url.substr(url.find("/play")));
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const Raw raw = ReadToClose(fd);
  EXPECT_TRUE(raw.closed);
  EXPECT_EQ(raw.received.rfind("HTTP/1.1 404", 0), 0u) << raw.received;
  EXPECT_EQ(CountOf(raw.received, "HTTP/1."), 1u) << raw.received;
}

} // namespace
} // namespace vod
