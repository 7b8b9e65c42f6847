/*
 * Plays one video through an engine's HTTP server. PlayVideo connects, sends a single GET with
 * Connection: close, reads the response head, then reads the body no faster than a PlayClock
 * allows. The PlayClock turns elapsed time into media seconds played and turns received bytes into
 * seconds held. Each loop pass calls Advance to move the clock and learn how many bytes may be
 * read now; each arrival calls OnData, which ends a wait and may count a stall. The result carries
 * the body, the timings, the stall count and an error text when the body fell short.
 */
#include "tests/engine/swarm/swarmplayer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace vod::test {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int Connect(const std::string& host, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Status and Content-Length (or -1) of a response head.
void ParseHead(const std::string& head, int* status, int64_t* length) {
  *status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  *length = -1;
  // The loop starts at the first CRLF, so the status line is skipped. Each line runs to the next
  // CRLF or to the end of the head. Lines are lowercased so the header match ignores case, and a
  // later Content-Length overrides an earlier one.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    for (char& c : line)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.rfind("content-length:", 0) == 0)
      *length = std::strtoll(line.c_str() + 15, nullptr, 10);
  }
}

// The play clock of the player: media seconds played so far, frozen while
// the buffer is empty.
class PlayClock {
public:
  PlayClock(const PlayerOptions& o, PlayerResult* r) : o_(o), r_(r) {}

  // Called with the bytes received so far; returns how many more bytes the
  // player wants now.
  uint64_t Advance(Clock::time_point now, uint64_t received, uint64_t total) {
    if (!started_) {
      // The clock stays still until startup_seconds have passed since the first body byte; OnData
      // sets that moment.
      if (received > 0 && Seconds(now - first_byte_) >= o_.startup_seconds)
        started_ = true;
      last_ = now;
      return Want(received, total);
    }
    if (!waiting_) {
      played_ += Seconds(now - last_);
      // held is the media seconds the received bytes cover; for example, 500000 bytes at 250000
      // B/s hold 2 s. When play reaches that point before the body is complete, the position is
      // clamped to it and a wait begins. Time spent waiting never adds to played_.
      const double held = static_cast<double>(received) / o_.byte_rate;
      if (played_ >= held && received < total) {
        played_ = held;
        waiting_ = true;
        wait_start_ = now;
      }
    }
    last_ = now;
    return Want(received, total);
  }
  void OnData(Clock::time_point now) {
    if (first_byte_ == Clock::time_point{})
      first_byte_ = now;
    if (!waiting_)
      return;
    waiting_ = false;
    const double waited = Seconds(now - wait_start_);
    r_->longest_wait_ms = std::max(r_->longest_wait_ms, waited * 1000);
    // longest_wait_ms takes every wait, but only waits longer than stall_seconds count as stalls.
    if (waited > o_.stall_seconds)
      ++r_->stalls;
  }

private:
  uint64_t Want(uint64_t received, uint64_t total) const {
    // Reading may run to startup plus buffer seconds past the play position. With the defaults, 2
    // s played and 2000000 bytes received: (2+1+8)*250000 = 2750000, so 750000 more bytes are
    // wanted. The total caps this limit.
    const double ahead = (played_ + o_.startup_seconds + o_.buffer_seconds) * o_.byte_rate;
    const uint64_t limit = std::min<uint64_t>(total, static_cast<uint64_t>(ahead));
    return limit > received ? limit - received : 0;
  }

  const PlayerOptions& o_;
  PlayerResult* r_;
  bool started_ = false;
  bool waiting_ = false;
  double played_ = 0;
  Clock::time_point first_byte_{};
  Clock::time_point last_{};
  Clock::time_point wait_start_{};
};

// Reads the head; leaves body bytes that came with it in *body.
bool ReadHead(int fd, Clock::time_point deadline, std::string* head, std::string* body) {
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0)
      return false;
    head->append(buf, static_cast<size_t>(n));
    const size_t end = head->find("\r\n\r\n");
    if (end != std::string::npos) {
      *body = head->substr(end + 4);
      // The final CRLF of the last header line is kept, so ParseHead finds every line end. Bytes
      // past the blank line become the start of the body.
      head->resize(end + 2);
      return true;
    }
  }
  return false;
}

} // namespace

PlayerResult PlayVideo(const PlayerOptions& o) {
  PlayerResult r;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(o.timeout_seconds));
  const int fd = Connect(o.host, o.port);
  if (fd < 0) {
    r.error = "no connection to the engine";
    return r;
  }
  const auto sent_at = Clock::now();
  if (!SendAll(fd, "GET " + o.target + " HTTP/1.1\r\nHost: " + o.host + ":" +
                       std::to_string(o.port) + "\r\nConnection: close\r\n\r\n")) {
    ::close(fd);
    r.error = "request not sent";
    return r;
  }
  std::string head;
  if (!ReadHead(fd, deadline, &head, &r.body)) {
    ::close(fd);
    r.error = "no response head";
    return r;
  }
  int64_t length = -1;
  ParseHead(head, &r.status, &length);
  // Without a Content-Length, reading goes on until EOF or the deadline, and complete stays false.
  const uint64_t total = length >= 0 ? static_cast<uint64_t>(length) : UINT64_MAX;
  PlayClock clock(o, &r);
  if (!r.body.empty()) {
    r.ttfb_ms = Seconds(Clock::now() - sent_at) * 1000;
    clock.OnData(Clock::now());
  }
  std::vector<char> buf(65536);
  bool eof = false;
  while (r.body.size() < total && !eof && Clock::now() < deadline) {
    const uint64_t want = clock.Advance(Clock::now(), r.body.size(), total);
    // Until the first byte arrives, the loop polls instead of sleeping, whatever Advance returns.
    if (want == 0 && !r.body.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    // Before the first byte a read may fill the whole buffer. After that, each read is capped at
    // the wanted bytes, so the buffer never runs ahead of the play position.
    const size_t room = r.body.empty() ? buf.size() : std::min<uint64_t>(buf.size(), want);
    const ssize_t n = ::recv(fd, buf.data(), room, 0);
    if (n <= 0) {
      eof = true;
      break;
    }
    const auto now = Clock::now();
    if (r.body.empty())
      r.ttfb_ms = Seconds(now - sent_at) * 1000;
    r.body.append(buf.data(), static_cast<size_t>(n));
    clock.OnData(now);
  }
  ::close(fd);
  r.bytes = r.body.size();
  // A body counts as complete only when Content-Length was given and exactly that many bytes
  // arrived.
  r.complete = length >= 0 && r.bytes == static_cast<uint64_t>(length);
  r.seconds = Seconds(Clock::now() - start);
  if (!r.complete && r.error.empty())
    r.error = eof ? "the engine closed early" : "timed out";
  return r;
}

} // namespace vod::test
