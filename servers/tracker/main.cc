// vodtracker: the tracker of the P2P side (index of who holds which file,
// and relay of NAT-traversal orders) on one UDP port.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/base/logging.h"
#include "servers/common/endpointarg.h"
#include "servers/common/udpserverloop.h"
#include "servers/tracker/memorypeerindex.h"
#include "servers/tracker/redispeerindex.h"
#include "servers/tracker/trackerserver.h"

namespace {

constexpr char kUsage[] =
    "Usage: vodtracker [options]\n"
    "Keeps which peers hold which files and relays NAT-traversal orders between\n"
    "them; speaks raw datagrams (type-77 header, then one message packet) on UDP.\n"
    "\n"
    "  --listen ADDR:PORT   address to listen on (default 0.0.0.0:7000; :0 = any port)\n"
    "  --max-peers N        candidates per peer list (1-1000, default 20)\n"
    "  --peer-ttl SECONDS   a peer not heard for this long is dropped (default 60)\n"
    "  --file-ttl SECONDS   a file report older than this is dropped (default 900)\n"
    "  --redis HOST:PORT    keep the index in Redis (shared by several trackers)\n"
    "  --redis-prefix TEXT  key prefix in Redis (default \"vodtrk:\")\n"
    "  --log LEVEL          sensitive|verbose|info|warning|error|none (default info)\n"
    "  --help               this text\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" once ready; ends cleanly on SIGTERM or SIGINT.\n";

struct Options {
  vod::SocketAddress listen{0u, 7000};
  vod::servers::TrackerOptions tracker;
  std::string redis;
  std::string redis_prefix = "vodtrk:";
  std::string log = "info";
};

int Fail(const std::string& text) {
  std::fprintf(stderr, "vodtracker: %s\n(try --help)\n", text.c_str());
  return 2;
}

// 0 to go on, 1 when --help was printed, 2 on a bad argument.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    if (i + 1 >= argc)
      return Fail("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--listen") {
      auto a = vod::servers::ParseEndpointArg(value);
      if (!a)
        return Fail("bad --listen " + value);
      o->listen = *a;
    } else if (arg == "--max-peers") {
      auto n = vod::servers::ParseNumberArg(value, 1, vod::servers::kMaxPeerListEntries);
      if (!n)
        return Fail("bad --max-peers " + value);
      o->tracker.max_peers = static_cast<size_t>(*n);
    } else if (arg == "--peer-ttl" || arg == "--file-ttl") {
      auto n = vod::servers::ParseNumberArg(value, 1, 86400 * 30);
      if (!n)
        return Fail("bad " + arg + " " + value);
      (arg == "--peer-ttl" ? o->tracker.timeouts.peer_ms : o->tracker.timeouts.file_ms) = *n * 1000;
    } else if (arg == "--redis") {
      o->redis = value;
    } else if (arg == "--redis-prefix") {
      o->redis_prefix = value;
    } else if (arg == "--log") {
      o->log = value;
    } else {
      return Fail("unknown option " + arg);
    }
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int r = ParseArgs(argc, argv, &options); r != 0)
    return r == 1 ? 0 : r;
  if (!vod::servers::ConfigureServerLogging(options.log))
    return Fail("bad --log " + options.log);

  vod::servers::UdpServerLoop loop;
  std::string error;
  if (!loop.WatchSignals(&error) || !loop.Open(options.listen, &error)) {
    std::fprintf(stderr, "vodtracker: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<vod::servers::PeerIndex> index;
  if (options.redis.empty()) {
    index = std::make_unique<vod::servers::MemoryPeerIndex>(options.tracker.timeouts);
  } else {
    const size_t colon = options.redis.rfind(':');
    auto port = colon == std::string::npos
                    ? std::nullopt
                    : vod::servers::ParseNumberArg(options.redis.substr(colon + 1), 1, 65535);
    if (!port)
      return Fail("bad --redis " + options.redis);
    index = std::make_unique<vod::servers::RedisPeerIndex>(
        options.redis.substr(0, colon), static_cast<uint16_t>(*port), options.redis_prefix,
        options.tracker.timeouts);
    if (!index->healthy())
      LOG(LS_WARNING) << "Redis at " << options.redis << " not reachable yet; retrying per request";
  }
  vod::servers::TrackerServer server(
      std::move(index), options.tracker,
      [&loop](std::span<const uint8_t> bytes, const vod::SocketAddress& to) {
        loop.SendTo(bytes, to);
      });
  std::printf("listening on %s\n", loop.local_address().ToString().c_str());
  std::fflush(stdout);
  LOG(LS_INFO) << "vodtracker listening on " << loop.local_address().ToString()
               << (options.redis.empty() ? " (index in memory)" : " (index in Redis)");
  const int signal =
      loop.Run([&server](std::span<const uint8_t> d,
                         const vod::SocketAddress& from) { server.OnDatagram(d, from); },
               [&server] { server.Expire(); }, 1000);
  const auto& stats = server.stats();
  LOG(LS_INFO) << "vodtracker stopping on signal " << signal << ": handled " << stats.handled
               << ", dropped " << stats.dropped;
  std::printf("stopped (%s)\n", signal != 0 ? strsignal(signal) : "stop");
  return 0;
}
