// Two running engines (vodrun with libvod.so) exchange chunks on loopback:
// vodtracker introduces them, a private nginx is the origin, curl is each
// engine's player. Engine A plays a file from the origin; then the origin
// refuses every range request, so engine B can only get the file's chunks
// from A. And when A dies in the middle of serving B, B's link to it goes and
// the origin (serving ranges again) gives B the rest. Each engine's
// /status.json agrees with nginx's access log and with the other engine; an
// engine with P2P off sends nothing to peers or the tracker and still plays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/freeport.h"
#include "tests/support/media/nginxserver.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"
#include "tests/support/waituntil.h"
#include "tools/mkcrc/crcsidefile.h"

extern char** environ;

namespace vod {
namespace {

using std::chrono::seconds;
using test::FreePort;

constexpr uint32_t kChunk = 102400;
// What B's player asks for in the vanishing-partner cases.
constexpr size_t kAsked = 5000000;

using test::ReadFile;

using test::CountOf;

// A program in the background with its own environment additions, its
// standard output and error in one file.
class Child {
public:
  Child() = default;
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(std::vector<std::string> argv, const std::vector<std::string>& env_extra,
             const std::string& output) {
    output_ = output;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("TARSEL_", 0) != 0)
        env.emplace_back(*e);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& s : env)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid_ > 0;
  }
  std::string Output() const { return ReadFile(output_); }
  // Waits up to `limit` for the program to end; its exit code, or -1.
  int Wait(seconds limit) {
    if (pid_ <= 0)
      return exit_code_;
    int status = 0;
    if (!test::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
      return -1;
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  void Kill(int signal) {
    if (pid_ > 0)
      kill(pid_, signal);
  }
  // SIGTERM, then SIGKILL after 30 s. Idempotent.
  void Stop() {
    if (pid_ <= 0)
      return;
    Kill(SIGTERM);
    Kill(SIGCONT); // a stopped program must run to end
    if (Wait(seconds(30)) == -1 && pid_ > 0) {
      Kill(SIGKILL);
      Wait(seconds(30));
    }
  }

private:
  std::string output_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// vodrun with its own ports, cache and registry folder and an Info log.
struct Engine {
  explicit Engine(std::string dir_in) : dir(std::move(dir_in)) {}
  bool Start() {
    std::filesystem::create_directories(dir);
    log = dir + "/engine.log";
    std::vector<std::string> env = {
        "TARSEL_LOG=info",
        "TARSEL_HTTP_PORT=" + std::to_string(http_port),
        "TARSEL_RTSP_PORT=" + std::to_string(FreePort(SOCK_STREAM)),
        "TARSEL_TCP_PORT=" + std::to_string(tcp_port),
        "TARSEL_UDT_PORT=" + std::to_string(udt_port),
        "TARSEL_CACHE_DIR=" + dir,
        "TARSEL_REGISTRY_ROOT=" + dir + "/registry",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return process.Start({VODRUN_PATH}, env, log) &&
           test::WaitUntil(
               [&] { return Log().find("All modules have started!") != std::string::npos; },
               seconds(60));
  }
  std::string Log() const { return ReadFile(log); }
  // The engine's /status.json (null when it did not answer).
  nlohmann::json Status() const {
    const auto run =
        test::RunSubprocess({"curl", "-s", "--max-time", "10",
                             "http://127.0.0.1:" + std::to_string(http_port) + "/status.json"},
                            seconds(20));
    return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  }

  std::string dir;
  std::vector<std::string> extra_env;
  std::string log;
  uint16_t http_port = FreePort(SOCK_STREAM);
  uint16_t tcp_port = FreePort(SOCK_STREAM);
  uint16_t udt_port = FreePort(SOCK_DGRAM);
  Child process;
};

// The chunk indices of `what` ("GET CHUNK", "SEND CHUNK") lines in a log,
// with the peer named after FROM/TO.
struct ChunkLines {
  std::multiset<uint32_t> indices;
  std::set<std::string> peers;
};
ChunkLines Lines(const std::string& log, const std::string& what) {
  ChunkLines out;
  const std::regex line(what + " ([0-9]+) (FROM|TO) ([0-9.]+:[0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.indices.insert(static_cast<uint32_t>(std::stoul((*it)[1])));
    out.peers.insert((*it)[3]);
  }
  return out;
}

// True when `key` ("ip:port") names one of the engine's partner ports.
bool IsEngine(const std::string& key, const Engine& e) {
  const std::string port = key.substr(key.rfind(':') + 1);
  return port == std::to_string(e.tcp_port) || port == std::to_string(e.udt_port);
}

// The body bytes of the answers with `status` in nginx's access log (the
// combined format: ... "request" status bytes ...).
uint64_t AnsweredBytes(const std::string& log, int status) {
  uint64_t sum = 0;
  const std::regex line("\" " + std::to_string(status) + " ([0-9]+) ");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    sum += std::stoull((*it)[1]);
  return sum;
}

// How many requests in nginx's access log (from `from` on) got `status`.
size_t Answers(const std::string& log, size_t from, int status) {
  size_t n = 0;
  const std::string needle = "\" " + std::to_string(status) + " ";
  for (size_t at = log.find(needle, from); at != std::string::npos; at = log.find(needle, at + 1))
    ++n;
  return n;
}

class P2pExchangeE2ETest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test::NginxServer::Available() || !test::ProgramExists("curl"))
      return;
    media_ = new test::TempDir();
    std::mt19937 random(11);
    for (const auto& [name, size] : {std::pair<std::string, size_t>{"v.bin", 3000000},
                                     std::pair<std::string, size_t>{"big.bin", 6000000}}) {
      std::string bytes(size, '\0');
      for (char& c : bytes)
        c = static_cast<char>(random());
      const std::string path = media_->path() + "/" + name;
      std::ofstream(path, std::ios::binary) << bytes;
      std::string error;
      if (!CrcSideFile::Write(path, "", &error)) {
        delete media_;
        media_ = nullptr;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    if (media_ == nullptr)
      GTEST_SKIP() << "nginx or curl missing (or the files could not be made)";
    // Ranges are refused (503) while the flag file exists; whole-file
    // requests (the size probe, the side file) are always answered.
    flag_ = work_.path() + "/refuse-ranges";
    access_log_ = work_.path() + "/access.log";
    const std::string extra = "access_log " + access_log_ +
                              ";\n"
                              "location / {\n"
                              "  set $refuse \"\";\n"
                              "  if ($http_range) { set $refuse R; }\n"
                              "  if (-f " +
                              flag_ +
                              ") { set $refuse \"${refuse}F\"; }\n"
                              "  if ($refuse = RF) { return 503; }\n"
                              "}\n";
    std::string error;
    ASSERT_TRUE(nginx_.Start(media_->path(), &error, extra)) << error;
    ASSERT_TRUE(tracker_.Start({VODTRACKER_PATH, "--listen",
                                "127.0.0.1:" + std::to_string(tracker_port_), "--log", "info"},
                               {}, work_.path() + "/tracker.log"));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return tracker_.Output().find("listening on") != std::string::npos; }, seconds(20)))
        << tracker_.Output();
    ASSERT_TRUE(a_.Start()) << a_.Log();
    ASSERT_TRUE(b_.Start()) << b_.Log();
  }

  std::string PlayerUrl(const Engine& e, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(e.http_port) + "/play?url=7%7C" + path +
           "%7C127.0.0.1%7C" + std::to_string(nginx_.port()) + "%7C127.0.0.1%7C" +
           std::to_string(tracker_port_);
  }
  // curl as `e`'s player for `path` (bytes `range` only, when given).
  std::vector<std::string> CurlArgs(const Engine& e, const std::string& path,
                                    const std::string& out, const std::string& range = "") const {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "80", "-o", out};
    if (!range.empty())
      argv.insert(argv.end(), {"-r", range});
    argv.push_back(PlayerUrl(e, path));
    return argv;
  }
  // Plays `path` (or bytes `range` of it) through `e` to the end; the bytes
  // the player got.
  std::string Play(const Engine& e, const std::string& path, const std::string& range = "") {
    const std::string out = e.dir + "/played" + std::to_string(++plays_) + ".bin";
    const auto run = test::RunSubprocess(CurlArgs(e, path, out, range), seconds(90));
    EXPECT_TRUE(run.ok()) << run.err;
    return ReadFile(out);
  }
  void RefuseRanges(bool refuse) {
    if (refuse)
      std::ofstream(flag_) << "1";
    else
      std::filesystem::remove(flag_);
  }
  std::string AccessLog() const { return ReadFile(access_log_); }
  static std::string Original(const std::string& name) {
    return ReadFile(media_->path() + "/" + name);
  }

  static test::TempDir* media_;
  test::TempDir work_;
  test::NginxServer nginx_;
  uint16_t tracker_port_ = FreePort(SOCK_DGRAM);
  Child tracker_;
  Engine a_{work_.path() + "/a"};
  Engine b_{work_.path() + "/b"};
  std::string flag_;
  std::string access_log_;
  int plays_ = 0;
};

test::TempDir* P2pExchangeE2ETest::media_ = nullptr;

TEST_F(P2pExchangeE2ETest, SecondEngineTakesEveryChunkFromTheFirst) {
  const std::string original = Original("v.bin");
  ASSERT_TRUE(Play(a_, "/v.bin") == original) << a_.Log().substr(0, 20000);
  ASSERT_GT(Answers(AccessLog(), 0, 206), 0u); // A's chunks came from the origin
  RefuseRanges(true);
  const size_t from = AccessLog().size();

  const std::string played = Play(b_, "/v.bin");
  EXPECT_TRUE(played == original) << played.size() << " bytes\n" << b_.Log().substr(0, 30000);
  const ChunkLines got = Lines(b_.Log(), "GET CHUNK");
  const uint32_t chunks = (static_cast<uint32_t>(original.size()) + kChunk - 1) / kChunk;
  for (uint32_t i = 1; i <= chunks; ++i)
    EXPECT_EQ(got.indices.count(i), 1u) << "chunk " << i;
  ASSERT_EQ(got.peers.size(), 1u);
  EXPECT_TRUE(IsEngine(*got.peers.begin(), a_)) << *got.peers.begin();
  const ChunkLines sent = Lines(a_.Log(), "SEND CHUNK");
  EXPECT_GE(sent.indices.size(), got.indices.size());
  // Not one range of B's play came from the origin.
  EXPECT_EQ(Answers(AccessLog(), from, 206), 0u) << AccessLog().substr(from);
}

// How partner A vanishes while it serves B, and what B's log says of its
// link to A afterwards.
struct Vanish {
  const char* name;
  int signal;
  // Killed: the link goes with its connection (or by its time-out). Frozen:
  // the connection stays open and silent, so only the time-out ends it.
  const char* link_end;
};

class P2pVanishE2ETest : public P2pExchangeE2ETest, public ::testing::WithParamInterface<Vanish> {};

// B's player asks for 5 MB, far more than the first moments of a partner
// exchange bring whatever the pace, so A vanishes while it still has chunks
// to give; the origin serves ranges again from then on.
TEST_P(P2pVanishE2ETest, TheOriginServesTheRest) {
  const Vanish& v = GetParam();
  const std::string original = Original("big.bin");
  // Two ranges: each is served at once (a play is paced beyond some MB from
  // where it starts).
  ASSERT_TRUE(Play(a_, "/big.bin", "0-3999999") == original.substr(0, 4000000));
  ASSERT_TRUE(Play(a_, "/big.bin", "4000000-") == original.substr(4000000));
  RefuseRanges(true);
  const std::string out = b_.dir + "/player.bin";
  Child player;
  ASSERT_TRUE(player.Start(CurlArgs(b_, "/big.bin", out, "0-4999999"), {}, b_.dir + "/curl.log"));
  ASSERT_TRUE(test::WaitUntil([&] { return CountOf(b_.Log(), "GET CHUNK ") >= 2; }, seconds(30)))
      << b_.Log().substr(0, 30000);
  a_.process.Kill(v.signal);
  const size_t from = AccessLog().size();
  RefuseRanges(false);

  EXPECT_EQ(player.Wait(seconds(85)), 0) << player.Output();
  const std::string played = ReadFile(out);
  EXPECT_TRUE(played == original.substr(0, kAsked))
      << played.size() << " bytes\n"
      << b_.Log().substr(b_.Log().size() > 30000 ? b_.Log().size() - 30000 : 0);
  const ChunkLines got = Lines(b_.Log(), "GET CHUNK");
  ASSERT_EQ(got.peers.size(), 1u);
  const std::string a_key = *got.peers.begin();
  EXPECT_TRUE(IsEngine(a_key, a_)) << a_key;
  EXPECT_LT(got.indices.size(), kAsked / kChunk); // A went in the middle
  EXPECT_GT(Answers(AccessLog(), from, 206), 0u); // and the origin took over
  EXPECT_TRUE(test::WaitUntil(
      [&] { return b_.Log().find(v.link_end + a_key) != std::string::npos; }, seconds(25)))
      << b_.Log().substr(b_.Log().size() > 20000 ? b_.Log().size() - 20000 : 0);
  a_.process.Kill(SIGKILL);
  EXPECT_EQ(a_.process.Wait(seconds(10)), -1); // killed, not exited
}

INSTANTIATE_TEST_SUITE_P(
    HowAGoes, P2pVanishE2ETest,
    ::testing::Values(Vanish{"Killed", SIGKILL, "REMOVE LINK FOR PARTNER "},
                      Vanish{"Frozen", SIGSTOP, "The partnerlink timeout!!!!!!! "}),
    [](const ::testing::TestParamInfo<Vanish>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vod

namespace vod {
namespace {

// What each engine's status says agrees with what nginx served and with what
// the other engine says it sent: A's origin bytes are the bytes of nginx's
// range answers, B's partner bytes are A's upload, per partner too; a second
// play through B comes from its cache.
TEST_F(P2pExchangeE2ETest, StatusFiguresAgreeWithTheOriginLogAndThePartner) {
  const std::string original = Original("v.bin");
  ASSERT_TRUE(Play(a_, "/v.bin") == original);
  const nlohmann::json a1 = a_.Status();
  ASSERT_TRUE(a1.is_object()) << a_.Log().substr(0, 5000);
  EXPECT_EQ(a1["totals"]["origin_bytes"], AnsweredBytes(AccessLog(), 206));
  EXPECT_EQ(a1["totals"]["origin_bytes"], original.size());
  EXPECT_EQ(a1["totals"]["partner_bytes"], 0);
  ASSERT_EQ(a1["files"].size(), 1u);
  EXPECT_EQ(a1["files"][0]["name"], "v.bin");
  EXPECT_EQ(a1["files"][0]["chunks"], std::string((original.size() + kChunk - 1) / kChunk, 'o'));

  RefuseRanges(true);
  ASSERT_TRUE(Play(b_, "/v.bin") == original);
  const nlohmann::json a2 = a_.Status();
  const nlohmann::json b2 = b_.Status();
  ASSERT_TRUE(a2.is_object() && b2.is_object());
  EXPECT_EQ(b2["totals"]["origin_bytes"], 0);
  EXPECT_EQ(b2["totals"]["partner_bytes"], original.size());
  EXPECT_EQ(a2["totals"]["upload_bytes"], b2["totals"]["partner_bytes"]);
  EXPECT_EQ(b2["totals"]["rejected"]["crc"], 0);
  ASSERT_EQ(b2["partners"].size(), 1u) << b2.dump();
  EXPECT_TRUE(IsEngine(b2["partners"][0]["address"], a_)) << b2.dump();
  EXPECT_EQ(b2["partners"][0]["bytes_from"], original.size());
  ASSERT_EQ(a2["partners"].size(), 1u) << a2.dump();
  EXPECT_EQ(a2["partners"][0]["bytes_to"], original.size());

  ASSERT_TRUE(Play(b_, "/v.bin") == original);
  const nlohmann::json b3 = b_.Status();
  EXPECT_EQ(b3["totals"]["cache_bytes"], original.size());
  EXPECT_EQ(b3["totals"]["partner_bytes"], original.size());
  // The page is the same figures drawn; it names no origin.
  const auto page = test::RunSubprocess(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(b_.http_port) + "/status"});
  EXPECT_NE(page.out.find("<svg id=\"plot\""), std::string::npos);
  EXPECT_EQ(page.out.find("127.0.0.1:" + std::to_string(nginx_.port())), std::string::npos);
  // A page elsewhere gets nothing: no answer under another Host (DNS
  // rebinding), and no CORS header for a cross-origin read.
  const std::string json_url = "http://127.0.0.1:" + std::to_string(b_.http_port) + "/status.json";
  const auto rebound =
      test::RunSubprocess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                           "Host: site.example:" + std::to_string(b_.http_port), json_url});
  EXPECT_EQ(rebound.out, "403");
  const auto cross = test::RunSubprocess(
      {"curl", "-s", "-D", "-", "-o", "/dev/null", "-H", "Origin: http://site.example", json_url});
  EXPECT_NE(cross.out.find("200 OK"), std::string::npos) << cross.out;
  EXPECT_EQ(cross.out.find("Access-Control"), std::string::npos) << cross.out;
}

// An engine with P2P off next to one that holds the file: it binds no peer
// port, nothing of it reaches the tracker or the other engine, and the origin
// serves it every byte.
class P2pOffE2ETest : public P2pExchangeE2ETest {
protected:
  void SetUp() override {
    b_.extra_env = {"TARSEL_P2P=off"};
    P2pExchangeE2ETest::SetUp();
  }
};

TEST_F(P2pOffE2ETest, NothingGoesToPeersAndTheOriginServesAll) {
  const std::string original = Original("v.bin");
  ASSERT_TRUE(Play(a_, "/v.bin") == original);
  const size_t from = AccessLog().size();
  ASSERT_TRUE(Play(b_, "/v.bin") == original);
  const nlohmann::json b = b_.Status();
  EXPECT_EQ(b["p2p"], false);
  EXPECT_EQ(b["totals"]["origin_bytes"], original.size());
  EXPECT_EQ(b["totals"]["partner_bytes"], 0);
  EXPECT_EQ(AnsweredBytes(AccessLog().substr(from), 206), original.size());
  // Its peer ports are free: nothing of B can have sent from them.
  for (const auto& [port, type] : {std::pair<uint16_t, int>{b_.tcp_port, SOCK_STREAM},
                                   std::pair<uint16_t, int>{b_.udt_port, SOCK_DGRAM}}) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << port;
    close(fd);
  }
  EXPECT_EQ(a_.Log().find("CREATE LINK FOR PARTNER"), std::string::npos) << a_.Log();
  EXPECT_EQ(b_.Log().find("CREATE LINK"), std::string::npos);
  // Neither the peer transports nor the tracker client ever started.
  EXPECT_NE(b_.Log().find("P2P is off"), std::string::npos);
  for (const char* module : {"CUDTSrv start", "CTcpClientMgr start", "CTrkClient start"})
    EXPECT_EQ(b_.Log().find(module), std::string::npos) << module;
}

#ifdef VOD_UPLOAD_LIMIT_TEST
// A with an upload limit of 50 kB/s, B pulling every chunk of a 6 MB file
// from it (the origin refuses ranges): over 30 s A sends the limit's bytes,
// within 10 %. Half a minute of wall time, so registered only on request.
class UploadLimitE2ETest : public P2pExchangeE2ETest {
protected:
  static constexpr uint64_t kLimit = 50000;
  void SetUp() override {
    a_.extra_env = {"TARSEL_UPLOAD_LIMIT=" + std::to_string(kLimit / 1000)};
    P2pExchangeE2ETest::SetUp();
  }
};

TEST_F(UploadLimitE2ETest, APartnerGetsTheLimitOverThirtySeconds) {
  const std::string original = Original("big.bin");
  ASSERT_TRUE(Play(a_, "/big.bin", "0-3999999") == original.substr(0, 4000000));
  ASSERT_TRUE(Play(a_, "/big.bin", "4000000-") == original.substr(4000000));
  RefuseRanges(true);
  Child player;
  ASSERT_TRUE(
      player.Start(CurlArgs(b_, "/big.bin", b_.dir + "/player.bin"), {}, b_.dir + "/curl.log"));
  ASSERT_TRUE(test::WaitUntil([&] { return CountOf(b_.Log(), "GET CHUNK ") >= 3; }, seconds(60)))
      << b_.Log().substr(0, 20000);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t before = a_.Status()["totals"]["upload_bytes"];
  std::this_thread::sleep_for(seconds(30));
  const uint64_t after = a_.Status()["totals"]["upload_bytes"];
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(after - before) / elapsed;
  std::printf("upload to the partner over %.1f s: %.0f B/s (limit %llu B/s)\n", elapsed, rate,
              static_cast<unsigned long long>(kLimit));
  EXPECT_GE(rate, 0.9 * kLimit) << after - before << " bytes in " << elapsed << " s";
  EXPECT_LE(rate, 1.1 * kLimit) << after - before << " bytes in " << elapsed << " s";
  // B's player waits for chunk after chunk at that pace: its stalls count.
  EXPECT_GT(b_.Status()["totals"]["stalls"], 0);
  player.Kill(SIGTERM);
}
#endif

} // namespace
} // namespace vod
