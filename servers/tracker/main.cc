// vodtracker: the tracker of the P2P side (index of who holds which file,
// and relay of NAT-traversal orders) on one UDP port.
#include <memory>
#include <string>

#include "engine/base/logging.h"
#include "servers/common/endpointarg.h"
#include "servers/common/optionreader.h"
#include "servers/common/udpserverloop.h"
#include "servers/tracker/cookiekey.h"
#include "servers/tracker/memorypeerindex.h"
#include "servers/tracker/redispeerindex.h"
#include "servers/tracker/trackerserver.h"

namespace {

// Usage text handed to the OptionReader in main together with the program name.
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
    "  --key-file PATH      key of the peer identities this tracker assigns (64 hex\n"
    "                       digits); created with mode 0600 when missing, refused\n"
    "                       when the group or others may access it. Trackers on\n"
    "                       one Redis need the same key file. Default: a random\n"
    "                       key for this process\n"
    "  --log LEVEL          sensitive|verbose|info|warning|error|none (default info)\n"
    "  --help               this text\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" once ready; ends cleanly on SIGTERM or SIGINT.\n";

struct Options {
  vod::SocketAddress listen{0u, 7000};
  vod::servers::TrackerOptions tracker;
  std::string redis;
  std::string redis_prefix = "vodtrk:";
  std::string key_file;
};

// Each handler gets the option's text and returns false to reject it; the handlers keep the
// pointer `o`, so the Options must outlive the reader's Parse.
void AddTrackerOptions(vod::servers::OptionReader* reader, Options* o) {
  using vod::servers::ParseNumberArg;
  reader->AddListen(&o->listen);
  reader->Add("--max-peers", [o](const std::string& value) {
    // The accepted range is 1 to kMaxPeerListEntries; when a value is rejected, max_peers keeps
    // the TrackerOptions default.
    auto n = ParseNumberArg(value, 1, vod::servers::kMaxPeerListEntries);
    if (n)
      o->tracker.max_peers = static_cast<size_t>(*n);
    return n.has_value();
  });
  // Both time-outs share one handler shape, and only the target pointer differs; it is picked by
  // comparing text because `name` is a plain char pointer. Example: "--peer-ttl 90" stores 90000
  // in peer_ms, and the upper bound 86400 * 30 is thirty days in seconds.
  for (const char* name : {"--peer-ttl", "--file-ttl"}) {
    int64_t* ms = name == std::string("--peer-ttl") ? &o->tracker.timeouts.peer_ms
                                                    : &o->tracker.timeouts.file_ms;
    reader->Add(name, [ms](const std::string& value) {
      auto n = ParseNumberArg(value, 1, 86400 * 30);
      if (n)
        *ms = *n * 1000;
      return n.has_value();
    });
  }
  reader->Add("--redis", [o](const std::string& value) {
    o->redis = value;
    return true;
  });
  reader->Add("--redis-prefix", [o](const std::string& value) {
    o->redis_prefix = value;
    return true;
  });
  // An empty path is refused, because an empty key_file is what selects a random per-process key
  // in main.
  reader->Add("--key-file", [o](const std::string& value) {
    o->key_file = value;
    return !value.empty();
  });
  reader->AddLog();
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  vod::servers::OptionReader reader("vodtracker", kUsage);
  AddTrackerOptions(&reader, &options);
  // Parse and StartLogging return an exit code only when the process must end now, and main
  // returns that code unchanged.
  if (auto code = reader.Parse(argc, argv))
    return *code;
  if (auto code = reader.StartLogging())
    return *code;

  std::string error;
  // The cookie key is settled before the socket opens, so a bad or unreadable key file stops
  // startup with its error before anything listens.
  options.tracker.cookie_key = options.key_file.empty()
                                   ? vod::servers::RandomCookieKey(&error)
                                   : vod::servers::LoadOrCreateCookieKey(options.key_file, &error);
  if (!options.tracker.cookie_key)
    return reader.FailStart(error);
  vod::servers::UdpServerLoop loop;
  // The check short-circuits: Open is not tried when watching signals fails, and either failure
  // ends startup with the error text.
  if (!loop.WatchSignals(&error) || !loop.Open(options.listen, &error))
    return reader.FailStart(error);
  std::unique_ptr<vod::servers::PeerIndex> index;
  if (options.redis.empty()) {
    index = std::make_unique<vod::servers::MemoryPeerIndex>(options.tracker.timeouts);
  } else {
    const size_t colon = options.redis.rfind(':');
    auto port = colon == std::string::npos
                    ? std::nullopt
                    : vod::servers::ParseNumberArg(options.redis.substr(colon + 1), 1, 65535);
    if (!port)
      return reader.Fail("bad --redis " + options.redis);
    index = std::make_unique<vod::servers::RedisPeerIndex>(
        options.redis.substr(0, colon), static_cast<uint16_t>(*port), options.redis_prefix,
        options.tracker.timeouts);
    // The first connection is being made in the background; the tracker
    // answers what it can until it is up.
  }
  // The server owns the index, and its send callback holds the loop by reference. That is sound
  // because the loop is declared first and is therefore destroyed after the server.
  vod::servers::TrackerServer server(
      std::move(index), options.tracker,
      [&loop](std::span<const uint8_t> bytes, const vod::SocketAddress& to) {
        loop.SendTo(bytes, to);
      });
  // Redis works on one batch while the next is read; what is in flight is
  // completed as soon as no datagram is waiting.
  loop.SetBatchDone([&server] { server.Pump(); });
  loop.SetDrained([&server] { server.Flush(); });
  // Reports the bound address, which differs from the requested one when port 0 asked for any
  // port.
  reader.AnnounceListening(loop.local_address());
  LOG(LS_INFO) << "vodtracker listening on " << loop.local_address().ToString()
               << (options.redis.empty() ? " (index in memory)" : " (index in Redis)");
  // Run passes each datagram to OnDatagram, calls Expire through its second callback, and returns
  // the number of the signal that stopped it.
  const int signal =
      loop.Run([&server](std::span<const uint8_t> d,
                         const vod::SocketAddress& from) { server.OnDatagram(d, from); },
               [&server] { server.Expire(); }, 1000);
  // handled and dropped are the server's counters over the whole run, logged once at shutdown.
  const auto& stats = server.stats();
  LOG(LS_INFO) << "vodtracker stopping on signal " << signal << ": handled " << stats.handled
               << ", dropped " << stats.dropped;
  reader.AnnounceStopped(signal);
  // A stop caused by a signal counts as success.
  return 0;
}
