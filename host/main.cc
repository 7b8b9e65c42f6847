// Tarsel: the host program of the streaming engine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/engineloader/engineloader.h"
#include "common/window/windowloop.h"
#include "engine/base/settings.h"
#include "host/vondrelapp.h"

namespace {

// Printed on standard output for -h or --help, and on standard error after an option error.
constexpr char kUsage[] =
    "Usage: Tarsel [--cache-dir DIR]\n"
    "\n"
    "Hosts the streaming engine (libvod.so, loaded from this program's folder) for the\n"
    "browser plug-ins: the engine answers players on 127.0.0.1 (HTTP 29180, RTSP 29168),\n"
    "its peer ports are mapped on the local UPnP router when this machine has a private\n"
    "address, and TarselUpdater (from the same folder) is kept running. Tarsel runs in the\n"
    "foreground until SIGTERM or Ctrl-C, then closes the engine and removes the mappings.\n"
    "A second Tarsel started while one runs exits at once.\n"
    "\n"
    "  --cache-dir DIR  keep the cache folder .zqcache in DIR (same as TARSEL_CACHE_DIR)\n"
    "  -h, --help       show this text\n"
    "\n"
    "Settings, from the environment or from the file $XDG_CONFIG_HOME/tarsel/settings\n"
    "(~/.config/tarsel/settings; lines like \"p2p = off\", the environment wins):\n"
    "  TARSEL_P2P=on|off          off: no peer ports, no partners; players are served\n"
    "                             from the cache and the origin (default on)\n"
    "  TARSEL_UPLOAD_LIMIT=KB     kB/s (1000 bytes) sent to partners at most (default 0,\n"
    "                             no limit)\n"
    "  TARSEL_CACHE_LIMIT=BYTES   cache size (default 2048000000; more only as far as the\n"
    "                             cache folder's free space allows)\n"
    "  TARSEL_CACHE_DIR=DIR       folder that holds .zqcache (default: chosen by free space)\n"
    "  TARSEL_SITES=HOST,...      the only web servers, trackers and schedule servers\n"
    "                             pages may name (default: any)\n"
    "  TARSEL_LOG=info            log lines to standard error (or verbose, warning, error);\n"
    "  TARSEL_LOG_FILE, TARSEL_REGISTRY_ROOT, TARSEL_*_PORT as described in README.md.\n"
    "\n"
    "While it runs, http://127.0.0.1:29180/status shows what the engine moves and from\n"
    "where (bytes from the origin, partners and the cache, uploads, partners, cache use);\n"
    "/status.json has the same figures.\n";

} // namespace

int main(int argc, char** argv) {
  // Options are handled in order, and a repeated --cache-dir overwrites the environment value, so
  // the last one wins.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const char* dir = nullptr;
    // Two forms are accepted. One is a separate value, taken only when another argument follows.
    // The other is "--cache-dir=DIR", where 12 is the prefix's length, so "--cache-dir=/tmp" gives
    // "/tmp".
    if (std::strcmp(arg, "--cache-dir") == 0 && i + 1 < argc)
      dir = argv[++i];
    else if (std::strncmp(arg, "--cache-dir=", 12) == 0)
      dir = arg + 12;
    // Any other argument, a trailing "--cache-dir" with no value, or an empty DIR ends the program
    // with status 2 before any thread or window exists.
    if (dir == nullptr || *dir == '\0') {
      std::fprintf(stderr, "Tarsel: unknown or incomplete option '%s'\n\n%s", arg, kUsage);
      return 2;
    }
    // The engine reads its settings from the environment when it loads.
    setenv("TARSEL_CACHE_DIR", dir, 1);
  }

  // Before any thread exists, so that every thread inherits the mask and the
  // UI loop alone takes these signals.
  vod::WindowLoop::BlockSignals({SIGTERM, SIGINT});
  // Logging is set up from the settings before the app is created, so its start-up lines already
  // follow them.
  vod::ApplyLogSettings(vod::Settings::Get());

  vod::CVondrelApp app(vod::EngineLoader::ExecutableDir());
  // When InitInstance fails, the loop is never run and the app's exit_code() becomes the process
  // status.
  if (!app.InitInstance())
    return app.exit_code();
  app.Run();
  // ExitInstance runs only after Run has returned, and its result is the process status.
  return app.ExitInstance();
}
