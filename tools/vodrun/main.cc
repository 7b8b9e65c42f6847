// vodrun: loads libvod.so from its own folder the way the host does, starts
// the engine and runs it until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/engineloader/engineloader.h"

namespace {

void Usage() {
  std::printf("usage: vodrun [--help]\n"
              "Starts the streaming engine (libvod.so from this program's folder) on the\n"
              "settings of the environment (TARSEL_LOG, TARSEL_HTTP_PORT, ...) and runs it\n"
              "until SIGINT or SIGTERM.\n");
}

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return 0;
    }
    std::fprintf(stderr, "vodrun: unknown argument %s\n", argv[i]);
    return 2;
  }
  // Wait for the stop signal synchronously on this (the host) thread; the
  // engine's threads must not see these signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  vod::EngineLoader engine;
  const std::string path = vod::EngineLoader::ExecutableDir() + "/libvod.so";
  if (!engine.Load(path)) {
    std::fprintf(stderr, "vodrun: cannot load %s: %s\n", path.c_str(), engine.error().c_str());
    return 1;
  }
  HWND view = nullptr;
  engine.Init("rezuvaze", &view);
  unsigned short tcp = 0;
  unsigned short udt = 0;
  engine.GetP2PPort(tcp, udt);
  // As the host does when it maps nothing: the P2P side may now talk to the
  // tracker.
  engine.SetUPNPInfo(false, "", 0);
  std::fprintf(stderr, "vodrun: engine started (tcp %u, udt %u)\n", tcp, udt);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "vodrun: stopping on signal %d\n", sig);
  engine.Close();
  return 0;
}
