// A cold play's first chunk end to end: a running engine (vodrun) and a web
// server of our own that holds chunk 1 part-way, so the test sees what the
// player gets while the chunk is still arriving, and what becomes of the
// answer (and of the cache) when the chunk then ends short or fails its CRC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopbackpeer.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/media/vodengine.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using std::chrono::milliseconds;
using test::CountOf;

// Bytes of chunk 1 sent before the hold.
constexpr size_t kHeld = 30000;

// A web server that serves one file (any path) and its side file, and holds
// the first answer for each chunk it is told to: after `before` bytes of its
// body, until Release. Then it sends the rest, or closes (kCut). Every
// connection has its own thread, so the meta, the side file and the other
// chunks are answered meanwhile.
class HoldingOrigin {
public:
  enum class Tail { kRest, kCut };
  struct Hold {
    uint64_t start; // the chunk's first byte in the file
    size_t before;  // bytes of its body sent before the hold
  };

  HoldingOrigin(std::string file, std::string side, std::vector<Hold> holds = {{0, kHeld}})
      : file_(std::move(file)), side_(side), holds_(std::move(holds)) {
    fd_ = test::ListenOnLoopback(64, &port_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HoldingOrigin() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (std::thread& t : served_)
      t.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Ends the hold of the chunk starting at byte `start` with `tail`.
  void Release(Tail tail, uint64_t start = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tails_[start] = tail;
    }
    cv_.notify_all();
  }

private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client >= 0)
        served_.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(int client) {
    const std::string request = test::ReadHead(client);
    Answer(client, request);
    close(client);
  }

  static void SendAll(int fd, const std::string& bytes) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // The hold for the chunk at `first`, once: nullptr when it is not held.
  const Hold* TakeHold(uint64_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Hold& hold : holds_)
      if (hold.start == first && held_.insert(first).second)
        return &hold;
    return nullptr;
  }

  void Answer(int client, const std::string& request) {
    const std::string line = request.substr(0, request.find("\r\n"));
    if (line.find(".zqcrc") != std::string::npos) {
      SendAll(client, side_.empty() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Length: " +
                                          std::to_string(side_.size()) + "\r\n\r\n" + side_);
      return;
    }
    const size_t range = request.find("Range: bytes=");
    if (range == std::string::npos) { // the meta: headers only
      SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file_.size()) +
                          "\r\nConnection: close\r\n\r\n");
      return;
    }
    const uint64_t first = std::strtoull(request.c_str() + range + 13, nullptr, 10);
    const uint64_t last = std::min<uint64_t>(first + 102399, file_.size() - 1);
    const std::string body = file_.substr(first, last - first + 1);
    const std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
        std::to_string(last) + "/" + std::to_string(file_.size()) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const Hold* hold = TakeHold(first);
    if (hold == nullptr) {
      SendAll(client, head + body);
      return;
    }
    SendAll(client, head + body.substr(0, hold->before));
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return tails_.count(first) != 0 || stop_; });
    if (tails_.count(first) != 0 && tails_[first] == Tail::kRest)
      SendAll(client, body.substr(hold->before));
  }

  const std::string file_;
  const std::string side_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> served_; // the acceptor's only
  std::atomic<bool> stop_{false};
  const std::vector<Hold> holds_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<uint64_t> held_;        // chunks held once; guarded by mutex_
  std::map<uint64_t, Tail> tails_; // released chunks; guarded by mutex_
};

// A player on a raw connection: what it has received so far.
class Player {
public:
  Player(uint16_t port, const std::string& target, const std::string& range) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      return;
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!range.empty())
      request += "Range: " + range + "\r\n";
    request += "\r\n";
    send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~Player() { close(fd_); }

  // Reads until `body_bytes` of the body are in, the engine closes, or
  // `timeout` passes; true when the body has that many bytes.
  bool ReadBody(size_t body_bytes, milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && Body().size() < body_bytes) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0)
        closed_ = true;
      else
        received_.append(buffer, static_cast<size_t>(n));
    }
    return Body().size() >= body_bytes;
  }
  // Reads until the engine closes (or `timeout` passes); true when it did.
  bool ReadToClose(milliseconds timeout) {
    ReadBody(SIZE_MAX, timeout);
    return closed_;
  }
  std::string Head() const { return received_.substr(0, received_.find("\r\n\r\n")); }
  std::string Body() const {
    const size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received_.substr(end + 4);
  }

private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

class HttpFirstChunkE2ETest : public ::testing::Test {
protected:
  void SetUp() override {
    std::mt19937 random(12);
    file_.resize(350000); // 4 chunks, the last one short
    for (char& c : file_)
      c = static_cast<char>(random());
    engine_ = std::make_unique<test::VodEngine>(VODRUN_PATH, work_.path());
    ASSERT_TRUE(engine_->Start()) << engine_->Log();
  }

  std::string Target(const std::string& path, uint16_t origin_port) const {
    return engine_->PlayerPath(path, origin_port);
  }
  // The players' waits over a second, from the status page (-1: no answer).
  int64_t Stalls() const {
    const auto run = test::RunSubprocess(
        {"curl", "-s", "--max-time", "5",
         "http://127.0.0.1:" + std::to_string(engine_->http_port()) + "/status.json"});
    const auto status = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    if (status.is_discarded() || !status["totals"]["stalls"].is_number())
      return -1;
    return status["totals"]["stalls"].get<int64_t>();
  }

  test::TempDir work_;
  std::unique_ptr<test::VodEngine> engine_;
  std::string file_;
};

// The player gets the answer's headers and the first bytes of chunk 1 while
// the origin still holds the rest of it; the chunk, once whole, is stored
// (the same answer comes again with the origin gone).
TEST_F(HttpFirstChunkE2ETest, FirstChunkReachesThePlayerWhileItArrives) {
  struct Case {
    const char* name;
    std::string range;
    const char* status;
    uint64_t first;
    uint64_t last;
  };
  const std::vector<Case> cases = {
      {"whole file", "", "HTTP/1.1 200", 0, file_.size() - 1},
      {"range from inside chunk 1", "bytes=1000-", "HTTP/1.1 206", 1000, file_.size() - 1},
      {"range inside chunk 1", "bytes=1000-1999", "HTTP/1.1 206", 1000, 1999},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/held" + std::to_string(n++) + ".bin";
    const std::string expected = file_.substr(c.first, c.last - c.first + 1);
    std::string target;
    {
      HoldingOrigin origin(file_, "");
      target = Target(path, origin.port());
      Player player(engine_->http_port(), target, c.range);
      const size_t early = std::min<size_t>(expected.size(), kHeld - c.first);
      ASSERT_TRUE(player.ReadBody(early, milliseconds(8000)))
          << player.Body().size() << " bytes before the origin sent the rest\n"
          << engine_->Log();
      EXPECT_EQ(player.Head().rfind(c.status, 0), 0u) << player.Head();
      EXPECT_NE(player.Head().find("Content-Length: " + std::to_string(expected.size())),
                std::string::npos)
          << player.Head();
      EXPECT_TRUE(player.Body() == expected.substr(0, player.Body().size()));
      origin.Release(HoldingOrigin::Tail::kRest);
      EXPECT_TRUE(player.ReadToClose(milliseconds(20000)));
      EXPECT_TRUE(player.Body() == expected) << player.Body().size() << " bytes";
    }
    // The origin is gone: chunk 1 comes from the cache, whole.
    Player again(engine_->http_port(), target, c.range);
    ASSERT_TRUE(
        again.ReadBody(std::min<size_t>(expected.size(), 102400 - c.first), milliseconds(8000)));
    EXPECT_TRUE(again.Body().compare(0, std::string::npos, expected, 0, again.Body().size()) == 0);
  }
}

// Chunk 1 ends short after some of it went to the player: the answer cannot
// be completed, so the connection is closed; nothing of the short chunk is
// stored, and the next play gets the file whole.
TEST_F(HttpFirstChunkE2ETest, FirstChunkEndingShortClosesTheAnswerAndStoresNothing) {
  HoldingOrigin origin(file_, "");
  const std::string target = Target("/cut.bin", origin.port());
  {
    Player player(engine_->http_port(), target, "");
    ASSERT_TRUE(player.ReadBody(kHeld, milliseconds(8000)))
        << player.Body().size() << " bytes before the origin sent the rest\n"
        << engine_->Log();
    origin.Release(HoldingOrigin::Tail::kCut);
    EXPECT_TRUE(player.ReadToClose(milliseconds(8000)));
    EXPECT_TRUE(player.Body() == file_.substr(0, kHeld)) << player.Body().size() << " bytes";
  }
  EXPECT_EQ(CountOf(engine_->Log(), "closing the player's connection"), 1u);
  Player player(engine_->http_port(), target, "");
  EXPECT_TRUE(player.ReadToClose(milliseconds(20000)));
  EXPECT_TRUE(player.Body() == file_) << player.Body().size() << " bytes";
}

// Chunk 1 goes out while it arrives although a CRC list covers it; when the
// whole of it then fails its check, the answer ends there and the chunk is
// not kept.
TEST_F(HttpFirstChunkE2ETest, FirstChunkFailingItsCrcClosesTheAnswer) {
  const std::string side(4 * 5, '\0'); // a value per chunk index, none right
  HoldingOrigin origin(file_, side);
  Player player(engine_->http_port(), Target("/crc.bin", origin.port()), "");
  ASSERT_TRUE(player.ReadBody(kHeld, milliseconds(8000))) << engine_->Log();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return engine_->Log().find("Crc32 values has gotten") != std::string::npos; }));
  origin.Release(HoldingOrigin::Tail::kRest);
  EXPECT_TRUE(player.ReadToClose(milliseconds(8000)));
  EXPECT_LE(player.Body().size(), 102400u);
  EXPECT_TRUE(player.Body() == file_.substr(0, player.Body().size()));
  const std::string log = engine_->Log();
  EXPECT_NE(log.find("check crc32 failed! chunk: 1"), std::string::npos);
  EXPECT_EQ(CountOf(log, "closing the player's connection"), 1u);
}

// A chunk that went to the player whole, at once, while it arrived ends the
// player's wait like any other bytes. Here chunk 1 comes after a wait (the
// answer starts past the bytes held back) in one piece, then chunk 2 is held
// entirely: the status page counts two waits over a second, not one long one.
TEST_F(HttpFirstChunkE2ETest, ChunkSentWholeWhileArrivingEndsTheWait) {
  constexpr uint64_t kFrom = 90000;
  constexpr uint64_t kChunk2 = 102400;
  HoldingOrigin origin(file_, "", {{0, 40000}, {kChunk2, 0}});
  Player player(engine_->http_port(), Target("/wait.bin", origin.port()),
                "bytes=" + std::to_string(kFrom) + "-");
  ASSERT_TRUE(test::WaitUntil([&] { return Stalls() == 1; })) << engine_->Log();
  origin.Release(HoldingOrigin::Tail::kRest);
  ASSERT_TRUE(player.ReadBody(kChunk2 - kFrom, milliseconds(8000))) << engine_->Log();
  EXPECT_TRUE(test::WaitUntil([&] { return Stalls() == 2; })) << Stalls() << " stalls\n"
                                                              << engine_->Log();
  origin.Release(HoldingOrigin::Tail::kRest, kChunk2);
  EXPECT_TRUE(player.ReadToClose(milliseconds(20000)));
  EXPECT_TRUE(player.Body() == file_.substr(kFrom)) << player.Body().size() << " bytes";
  EXPECT_EQ(Stalls(), 2);
}

} // namespace
} // namespace vod
