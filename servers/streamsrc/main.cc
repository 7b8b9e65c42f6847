// vodstreamsrc: a stream source. Serves the media files of a folder to the
// engine's stream-source client as one-second chunks of interleaved RTP.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/logging.h"
#include "servers/common/endpointarg.h"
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

int Fail(const std::string& text) {
  std::fprintf(stderr, "vodstreamsrc: %s\n(try --help)\n", text.c_str());
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  vod::SocketAddress listen(0u, 7900);
  std::string root;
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
    } else if (arg == "--root") {
      root = value;
    } else if (arg == "--log") {
      log = value;
    } else {
      return Fail("unknown option " + arg);
    }
  }
  if (root.empty())
    return Fail("--root is required");
  if (!vod::servers::ConfigureServerLogging(log))
    return Fail("bad --log " + log);

  vod::servers::StreamSourceServer server(root);
  std::string error;
  if (!server.WatchSignals(&error) || !server.Open(listen, &error)) {
    std::fprintf(stderr, "vodstreamsrc: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.local_address().ToString().c_str());
  std::fflush(stdout);
  LOG(LS_INFO) << "vodstreamsrc serving " << root << " on " << server.local_address().ToString();
  const int signal = server.Run();
  LOG(LS_INFO) << "vodstreamsrc stopping: served " << server.chunks_served() << " chunks";
  std::printf("stopped (%s)\n", signal != 0 ? strsignal(signal) : "stop");
  return 0;
}
