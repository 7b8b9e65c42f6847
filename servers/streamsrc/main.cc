// vodstreamsrc: a stream source. Serves the media files of a folder to the
// engine's stream-source client as one-second chunks of interleaved RTP.
#include <string>

#include "engine/base/logging.h"
#include "servers/common/optionreader.h"
#include "servers/streamsrc/streamsourceserver.h"

namespace {

constexpr char kUsage[] =
    "Usage: vodstreamsrc --root DIR [options]\n"
    "Serves the H.264/AAC media files under DIR with the stream-source protocol:\n"
    "one chunk of interleaved RTP packets per second, and a meta chunk with the\n"
    "keyframe index, the SDP and second 0. A request names a file by its path\n"
    "below DIR, whatever its extension.\n"
    "\n"
    "  --root DIR           the folder of media files\n"
    "  --listen ADDR:PORT   address to listen on (default 0.0.0.0:7900; :0 = any port)\n"
    "  --log LEVEL          sensitive|verbose|info|warning|error|none (default info)\n"
    "  --help               this text\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" once ready; ends cleanly on SIGTERM or SIGINT.\n";

} // namespace

int main(int argc, char** argv) {
  vod::SocketAddress listen(0u, 7900);
  std::string root;
  vod::servers::OptionReader options("vodstreamsrc", kUsage);
  options.AddListen(&listen);
  options.Add("--root", [&root](const std::string& value) {
    root = value;
    return true;
  });
  options.AddLog();
  if (auto code = options.Parse(argc, argv))
    return *code;
  // Only an empty value is refused here; the folder itself is not checked before the server
  // starts.
  if (root.empty())
    return options.Fail("--root is required");
  // Logging is configured after the required option has been checked and before the server object
  // is built.
  if (auto code = options.StartLogging())
    return *code;

  vod::servers::StreamSourceServer server(root);
  std::string error;
  // As in vodschedule, signals are blocked before the socket is bound. A failure exits with 1
  // after printing the reason.
  if (!server.WatchSignals(&error) || !server.Open(listen, &error))
    return options.FailStart(error);
  // The bound address, so a :0 listen shows its real port.
  options.AnnounceListening(server.local_address());
  LOG(LS_INFO) << "vodstreamsrc serving " << root << " on " << server.local_address().ToString();
  // Blocks until SIGTERM, SIGINT or a stop. The result goes only to AnnounceStopped, where 0
  // prints "stopped (stop)".
  const int signal = server.Run();
  LOG(LS_INFO) << "vodstreamsrc stopping: served " << server.chunks_served() << " chunks";
  options.AnnounceStopped(signal);
  // Always 0 once Run returns, whatever ended it.
  return 0;
}
