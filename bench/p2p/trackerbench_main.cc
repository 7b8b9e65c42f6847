// The tracker's requests per second on one core, with 10,000 simulated peers
// sending real datagrams on loopback, for both index back-ends (memory, and
// a private Redis when redis-server is installed).
//
// The tracker loop runs on one thread pinned to one CPU; the load generator
// runs on another CPU with one UDP socket per simulated peer, so that the
// tracker sees 10,000 distinct addresses. Phase 1 registers every peer
// (TRK_FILE_LIST, answered by TRK_ADDRESS); phase 2 keeps a window of
// TRK_PEER_REQUESTs in flight and counts the TRK_PEER_LIST answers.
//
// The Redis back-end runs three ways (see main) so that what the holder cache
// and the second batch in flight each bring shows in one run.
//
//   vod_bench_tracker [--peers N] [--files N] [--seconds S] [--window N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <hiredis/hiredis.h>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/rawdatagram.h"
#include "servers/common/udpserverloop.h"
#include "servers/tracker/addresscookie.h"
#include "servers/tracker/memorypeerindex.h"
#include "servers/tracker/redispeerindex.h"
#include "servers/tracker/trackerserver.h"
#include "tests/servers/redisinstance.h"

namespace {

using Clock = std::chrono::steady_clock;
using vod::SocketAddress;

struct Config {
  int peers = 10000;
  int files = 100;
  int files_per_peer = 3;
  double seconds = 5;
  int window = 256;
};

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
  sched_setaffinity(0, sizeof(set), &set);
}

vod::FileId FileNumber(int n) {
  vod::FileId f;
  f.bytes.fill(0);
  std::memcpy(f.bytes.data(), &n, sizeof(n));
  f.bytes[15] = 0x5A;
  return f;
}

// The simulated peers: identities (those the tracker assigns their
// addresses, as an engine adopts from its first answer), records and sockets.
class LoadGenerator {
public:
  LoadGenerator(const Config& config, SocketAddress tracker,
                const vod::servers::AddressCookie& cookie)
      : config_(config), tracker_(tracker), rng_(7) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < config.peers; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      SocketAddress(0x7F000001, 0).ToSockAddr(&sin);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        std::fprintf(stderr, "socket %d: %s\n", i, std::strerror(errno));
        break;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(fds_.size());
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
      socklen_t len = sizeof(sin);
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
      ids_.push_back(cookie.For(SocketAddress(0x7F000001, ntohs(sin.sin_port))));
    }
  }
  ~LoadGenerator() {
    for (int fd : fds_)
      close(fd);
    close(epoll_);
  }
  size_t size() const { return fds_.size(); }

  // Every peer reports its files, `window` reports in flight at most;
  // returns how many TRK_ADDRESS came back.
  size_t Register() {
    std::uniform_int_distribution<int> file(0, config_.files - 1);
    size_t sent = 0;
    size_t answered = 0;
    size_t lost = 0; // allowance for datagrams that never came back
    auto last_answer = Clock::now();
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (answered < fds_.size() && Clock::now() < end) {
      while (sent < fds_.size() && sent - answered - lost < static_cast<size_t>(config_.window)) {
        std::vector<vod::TrkFileEntry> entries;
        for (int k = 0; k < config_.files_per_peer; ++k)
          entries.push_back({FileNumber(file(rng_)), "/course/x.flv", 1, true});
        Send(sent, *vod::BuildTrkFileList(ids_[sent], Own(sent), {}, entries, true));
        ++sent;
      }
      const size_t got = Drain(10, nullptr);
      answered += got;
      if (got > 0) {
        last_answer = Clock::now();
      } else if (Clock::now() - last_answer > std::chrono::milliseconds(200)) {
        if (sent == fds_.size())
          break;
        lost = sent - answered;
        last_answer = Clock::now();
      }
    }
    return answered;
  }

  // Keeps `window` requests in flight for `seconds`; the answers per second
  // and the mean candidates per answer.
  std::pair<double, double> Requests(double seconds) {
    for (int w = 0; w < config_.window; ++w)
      SendRequest();
    uint64_t answers = 0;
    uint64_t candidates = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto last_answer = start;
    while (Clock::now() < end) {
      const size_t got = Drain(10, &candidates);
      answers += got;
      for (size_t i = 0; i < got; ++i)
        SendRequest();
      if (got > 0) {
        last_answer = Clock::now();
      } else if (Clock::now() - last_answer > std::chrono::milliseconds(200)) {
        // Lost datagrams shrink the window; refill it.
        for (int w = 0; w < config_.window; ++w)
          SendRequest();
        last_answer = Clock::now();
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {answers / elapsed, answers ? static_cast<double>(candidates) / answers : 0};
  }

private:
  vod::CPeerAddrInfo Own(size_t i) const {
    vod::CPeerAddrInfo own;
    own.local = SocketAddress(0x0A000000u + static_cast<uint32_t>(i), 8100);
    own.proxy = tracker_;
    return own;
  }
  void Send(size_t i, const vod::CMsgPacket& packet) {
    std::vector<uint8_t> bytes(vod::kRawHeaderBytes);
    vod::WriteRawHeader(bytes.data(), static_cast<uint32_t>(i + 1));
    packet.Serialize(&bytes);
    sockaddr_in sin{};
    tracker_.ToSockAddr(&sin);
    sendto(fds_[i], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  }
  void SendRequest() {
    std::uniform_int_distribution<size_t> peer(0, fds_.size() - 1);
    std::uniform_int_distribution<int> file(0, config_.files - 1);
    const size_t i = peer(rng_);
    Send(i, *vod::BuildTrkPeerRequest(FileNumber(file(rng_)), ids_[i], Own(i)));
  }
  // Reads what has arrived; counts answers (TRK_ADDRESS when `candidates` is
  // null, else TRK_PEER_LIST, adding their candidate counts).
  size_t Drain(int timeout_ms, uint64_t* candidates) {
    epoll_event events[256];
    const int n = epoll_wait(epoll_, events, 256, timeout_ms);
    size_t count = 0;
    uint8_t buffer[65536];
    for (int e = 0; e < n; ++e) {
      const int fd = fds_[events[e].data.u32];
      while (true) {
        const ssize_t len = recv(fd, buffer, sizeof(buffer), 0);
        if (len <= 0)
          break;
        vod::PacketPtr p = vod::ParsePacket(vod::RawPayload({buffer, static_cast<size_t>(len)}));
        if (p == nullptr)
          continue;
        if (candidates == nullptr && p->type() == vod::TRK_ADDRESS) {
          ++count;
        } else if (candidates != nullptr && p->type() == vod::TRK_PEER_LIST) {
          ++count;
          // Header of the list: file, identity, the requester's record.
          const uint32_t head = 16 + 16 + (p->payload()[32 + 18] ? 26 : 20);
          *candidates += (p->length() - head) / (16 + 20);
        }
      }
    }
    return count;
  }

  Config config_;
  SocketAddress tracker_;
  std::mt19937 rng_;
  int epoll_ = -1;
  std::vector<int> fds_;
  std::vector<vod::PeerId> ids_;
};

// User + system CPU seconds of process `pid` (or of its thread `tid`) so far
// (0 when unreadable).
double CpuSeconds(int pid, int tid = 0) {
  std::ifstream in("/proc/" + std::to_string(pid) +
                   (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  // Fields after the command name: state is field 3, utime 14, stime 15.
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Microseconds Redis at `port` has spent inside scripts so far, by its own
// count (INFO commandstats: wall time, so above its CPU time when the
// machine leaves Redis waiting for a core); 0 when it cannot be read.
double RedisScriptMicros(uint16_t port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  double usec = 0;
  if (c != nullptr && c->err == 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO commandstats"));
    if (r != nullptr && r->type == REDIS_REPLY_STRING) {
      const std::string info(r->str, r->len);
      const size_t at = info.find("cmdstat_evalsha:");
      const size_t u = info.find("usec=", at);
      if (at != std::string::npos && u != std::string::npos)
        usec = std::atof(info.c_str() + u + 5);
    }
    if (r != nullptr)
      freeReplyObject(r);
  }
  if (c != nullptr)
    redisFree(c);
  return usec;
}

// `backend_pid`, when not 0, is a separate server process whose CPU time per
// answered request is printed too. `pipelined`: the tracker hands a batch to
// the index and completes the one before (as vodtracker does); otherwise it
// waits for each batch's answers.
void RunBackend(const char* name, std::unique_ptr<vod::servers::PeerIndex> index,
                const Config& config, int backend_pid = 0, bool pipelined = true,
                uint16_t redis_port = 0) {
  vod::servers::UdpServerLoop loop;
  std::string error;
  if (!loop.Open(SocketAddress(0x7F000001, 0), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return;
  }
  // The simulated peers start with the identities the tracker would assign.
  vod::servers::AddressCookie::Key key;
  key.fill(0x6B);
  const vod::servers::AddressCookie cookie(key);
  vod::servers::TrackerOptions options;
  options.cookie_key = key;
  vod::servers::TrackerServer server(
      std::move(index), options,
      [&loop](std::span<const uint8_t> b, const SocketAddress& to) { loop.SendTo(b, to); });
  std::atomic<uint64_t> batches{0};
  loop.SetBatchDone([&server, &batches, pipelined] {
    if (pipelined)
      server.Pump();
    else
      server.Flush();
    batches.fetch_add(1, std::memory_order_relaxed);
  });
  loop.SetDrained([&server] { server.Flush(); });
  std::atomic<int> tracker_tid{0};
  std::thread tracker([&] {
    Pin(0);
    tracker_tid = static_cast<int>(gettid());
    loop.Run(
        [&](std::span<const uint8_t> d, const SocketAddress& from) { server.OnDatagram(d, from); },
        [&] { server.Expire(); }, 1000);
  });
  Pin(1);
  LoadGenerator load(config, loop.local_address(), cookie);
  const auto t0 = Clock::now();
  const size_t registered = load.Register();
  const double register_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t handled0 = server.stats().handled;
  const uint64_t batches0 = batches.load();
  const double cpu0 = backend_pid ? CpuSeconds(backend_pid) : 0;
  const double scripts0 = redis_port ? RedisScriptMicros(redis_port) : 0;
  const double loop_cpu0 = CpuSeconds(getpid(), tracker_tid);
  const auto [rps, mean] = load.Requests(config.seconds);
  const double cpu = backend_pid ? CpuSeconds(backend_pid) - cpu0 : 0;
  const double scripts = redis_port ? RedisScriptMicros(redis_port) - scripts0 : 0;
  const double loop_cpu = CpuSeconds(getpid(), tracker_tid) - loop_cpu0;
  const uint64_t handled = server.stats().handled - handled0;
  const uint64_t batch_count = batches.load() - batches0;
  loop.Stop();
  tracker.join();
  std::printf("tracker %-6s peers=%zu registered=%zu (%.2f s)  peer requests/s=%.0f  "
              "candidates/answer=%.1f  datagrams/batch=%.1f  handled=%llu dropped=%llu\n",
              name, load.size(), registered, register_s, rps, mean,
              batch_count ? static_cast<double>(handled) / batch_count : 0,
              static_cast<unsigned long long>(server.stats().handled),
              static_cast<unsigned long long>(server.stats().dropped));
  if (handled > 0)
    std::printf("tracker %-6s tracker thread CPU per request=%.1f us (%.0f%% of one CPU)\n", name,
                loop_cpu * 1e6 / static_cast<double>(handled), loop_cpu * 100 / config.seconds);
  if (backend_pid != 0 && handled > 0)
    std::printf("tracker %-6s server process CPU per request=%.1f us (%.0f%% of one CPU), "
                "wall time inside scripts per request=%.1f us\n",
                name, cpu * 1e6 / static_cast<double>(handled), cpu * 100 / config.seconds,
                scripts / static_cast<double>(handled));
}

} // namespace

// What the tracker's identity check (one HMAC-SHA256 per report or request)
// costs, to set beside the time per request measured above.
void PrintIdentityCheckCost() {
  vod::servers::AddressCookie::Key key;
  key.fill(0x6B);
  const vod::servers::AddressCookie cookie(key);
  constexpr int kChecks = 1'000'000;
  const vod::PeerId id = cookie.For(SocketAddress(0x7F000001, 1));
  int verified = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kChecks; ++i)
    verified += cookie.Verify(id, SocketAddress(0x7F000001, static_cast<uint16_t>(i))) ? 1 : 0;
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kChecks;
  std::printf("identity check (HMAC-SHA256 of the sender's address): %.0f ns each (%d of %d "
              "addresses tried matched)\n",
              ns, verified, kChecks);
}

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const double v = std::atof(argv[i + 1]);
    if (arg == "--peers")
      config.peers = static_cast<int>(v);
    else if (arg == "--files")
      config.files = static_cast<int>(v);
    else if (arg == "--seconds")
      config.seconds = v;
    else if (arg == "--window")
      config.window = static_cast<int>(v);
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur =
      std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, config.peers + 256));
  setrlimit(RLIMIT_NOFILE, &limit);
  std::printf("tracker benchmark: %d peers, %d files (%d per peer), window %d, %.1f s per "
              "back-end, tracker loop pinned to one CPU\n",
              config.peers, config.files, config.files_per_peer, config.window, config.seconds);
  vod::servers::IndexTimeouts timeouts;
  RunBackend("memory", std::make_unique<vod::servers::MemoryPeerIndex>(timeouts), config);
  PrintIdentityCheckCost();

  vod::test::RedisInstance redis;
  std::string error;
  if (!redis.Start(&error)) {
    std::printf("tracker redis  skipped: %s\n", error.c_str());
    return 0;
  }
  // The same Redis three ways, each with its own keys: holders read on every
  // request and each batch waited for; holders kept for a moment; and kept,
  // with two batches in flight (as vodtracker runs).
  const struct {
    const char* name;
    int64_t cache_ms;
    bool pipelined;
  } runs[] = {{"redis, holders read every request, one batch in flight", 0, false},
              {"redis, holders kept, one batch in flight", -1, false},
              {"redis, holders kept, two batches in flight", -1, true}};
  int n = 0;
  for (const auto& run : runs) {
    std::printf("-- %s\n", run.name);
    RunBackend("redis",
               std::make_unique<vod::servers::RedisPeerIndex>("127.0.0.1", redis.port(),
                                                              "bench" + std::to_string(++n) + ":",
                                                              timeouts, run.cache_ms),
               config, redis.pid(), run.pipelined, redis.port());
  }
  std::printf("(the Redis server is a separate process on its own CPU time)\n");
  return 0;
}
