// vodschedule: the schedule server of the P2P side: tells a peer which
// tracker and which cache servers serve a channel.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/logging.h"
#include "servers/common/endpointarg.h"
#include "servers/common/udpserverloop.h"
#include "servers/schedule/scheduleconfig.h"
#include "servers/schedule/scheduleserver.h"

namespace {

constexpr char kUsage[] =
    "Usage: vodschedule --config FILE [options]\n"
    "Answers SCHED_REQUEST with the tracker and cache servers of the channel.\n"
    "\n"
    "  --config FILE        lines \"<channel id|*> <tracker a.b.c.d:port> [<cache "
    "a.b.c.d:port>...]\"\n"
    "  --listen ADDR:PORT   address to listen on (default 0.0.0.0:7800; :0 = any port)\n"
    "  --log LEVEL          sensitive|verbose|info|warning|error|none (default info)\n"
    "  --help               this text\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" once ready; ends cleanly on SIGTERM or SIGINT.\n";

int Fail(const std::string& text) {
  std::fprintf(stderr, "vodschedule: %s\n(try --help)\n", text.c_str());
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  vod::SocketAddress listen(0u, 7800);
  std::string config_path;
  std::string log = "info";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc)
      return Fail("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--listen") {
      auto a = vod::servers::ParseEndpointArg(value);
      if (!a)
        return Fail("bad --listen " + value);
      listen = *a;
    } else if (arg == "--config") {
      config_path = value;
    } else if (arg == "--log") {
      log = value;
    } else {
      return Fail("unknown option " + arg);
    }
  }
  if (config_path.empty())
    return Fail("--config is required");
  if (!vod::servers::ConfigureServerLogging(log))
    return Fail("bad --log " + log);

  vod::servers::ScheduleConfig config;
  std::string error;
  if (!config.Load(config_path, &error)) {
    std::fprintf(stderr, "vodschedule: %s\n", error.c_str());
    return 1;
  }
  vod::servers::UdpServerLoop loop;
  if (!loop.WatchSignals(&error) || !loop.Open(listen, &error)) {
    std::fprintf(stderr, "vodschedule: %s\n", error.c_str());
    return 1;
  }
  vod::servers::ScheduleServer server(
      &config, [&loop](std::span<const uint8_t> bytes, const vod::SocketAddress& to) {
        loop.SendTo(bytes, to);
      });
  std::printf("listening on %s\n", loop.local_address().ToString().c_str());
  std::fflush(stdout);
  LOG(LS_INFO) << "vodschedule listening on " << loop.local_address().ToString() << " with "
               << config.size() << " channel entries";
  const int signal =
      loop.Run([&server](std::span<const uint8_t> d,
                         const vod::SocketAddress& from) { server.OnDatagram(d, from); },
               nullptr, 1000);
  LOG(LS_INFO) << "vodschedule stopping on signal " << signal << ": answered "
               << server.stats().answered;
  std::printf("stopped (%s)\n", signal != 0 ? strsignal(signal) : "stop");
  return 0;
}
