// vodschedule: the schedule server of the P2P side: tells a peer which
// tracker and which cache servers serve a channel.
#include <string>

#include "engine/base/logging.h"
#include "servers/common/optionreader.h"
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

} // namespace

int main(int argc, char** argv) {
  vod::SocketAddress listen(0u, 7800);
  std::string config_path;
  vod::servers::OptionReader options("vodschedule", kUsage);
  options.AddListen(&listen);
  options.Add("--config", [&config_path](const std::string& value) {
    config_path = value;
    return true;
  });
  options.AddLog();
  if (auto code = options.Parse(argc, argv))
    return *code;
  // Checked after Parse so that --help works without --config and an unknown option is reported
  // first.
  if (config_path.empty())
    return options.Fail("--config is required");
  // Logging is set up only once the arguments are known to be good, before the config load and the
  // socket, so every later log line uses the chosen level.
  if (auto code = options.StartLogging())
    return *code;

  vod::servers::ScheduleConfig config;
  std::string error;
  if (!config.Load(config_path, &error))
    return options.FailStart(error);
  vod::servers::UdpServerLoop loop;
  // Signals are blocked before the socket is bound. A failure in either step prints its reason and
  // exits with 1, the start-up failure code, not 2.
  if (!loop.WatchSignals(&error) || !loop.Open(listen, &error))
    return options.FailStart(error);
  vod::servers::ScheduleServer server(
      &config, [&loop](std::span<const uint8_t> bytes, const vod::SocketAddress& to) {
        // SendTo's result is dropped, so an answer the system refuses is simply lost.
        loop.SendTo(bytes, to);
      });
  // local_address reports the real port when --listen asked for port 0.
  options.AnnounceListening(loop.local_address());
  LOG(LS_INFO) << "vodschedule listening on " << loop.local_address().ToString() << " with "
               << config.size() << " channel entries";
  const int signal =
      loop.Run([&server](std::span<const uint8_t> d,
                         const vod::SocketAddress& from) { server.OnDatagram(d, from); },
               nullptr, 1000);
  LOG(LS_INFO) << "vodschedule stopping on signal " << signal << ": answered "
               << server.stats().answered;
  options.AnnounceStopped(signal);
  // Exit code 0 whether a signal or Stop ended the loop.
  return 0;
}
