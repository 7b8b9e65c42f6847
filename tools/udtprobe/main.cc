// udtprobe: the engine's UDT server and tracker client alone, driven by line
// commands on standard input (see udtprobe.h). For network labs and
// benchmarks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "engine/app/app.h"
#include "engine/base/settings.h"
#include "engine/platform/localips.h"
#include "tools/udtprobe/udtprobe.h"

namespace {

constexpr char kUsage[] =
    "Usage: udtprobe [--tcp-port N]\n"
    "Runs the UDT server (port: TARSEL_UDT_PORT, default 7100) and the tracker\n"
    "client, and reads commands from standard input; see tools/udtprobe/udtprobe.h.\n"
    "Prints \"@ ready port=P\" once listening. Logs per TARSEL_LOG to standard error.\n";

} // namespace

int main(int argc, char** argv) {
  // The TCP port handed to Start for the app's listen setting: 8100 unless --tcp-port gives
  // another. atoi turns a non-number into 0, and the cast keeps only the low 16 bits.
  uint16_t tcp_port = 8100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--tcp-port") == 0 && i + 1 < argc) {
      tcp_port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "udtprobe: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  const vod::Settings& settings = vod::Settings::Get();
  vod::ApplyLogSettings(settings);
  // With no registry root in the settings, a fresh directory under /tmp holds the identity, so
  // each such run starts with an identity of its own.
  std::string registry = settings.registry_root;
  if (registry.empty()) {
    char dir[] = "/tmp/udtprobe-XXXXXX";
    if (mkdtemp(dir) == nullptr)
      return 1;
    registry = dir;
  }
  vod::CVodApp app;
  app.InitIdentity(registry, vod::GetLocalIps().ips);
  vod::UdtProbe probe(stdout, &app);
  if (!probe.Start(tcp_port)) {
    std::printf("@ fail listen\n");
    return 1;
  }
  // Printed only after Start succeeded, so a driving script can wait for this line before sending
  // commands. The flush matters when stdout is a pipe.
  std::printf("@ ready port=%s\n", app.udt_port_text().c_str());
  std::fflush(stdout);
  std::string line;
  // Each line of standard input is one command; the loop ends at end of input or after quit.
  while (std::getline(std::cin, line) && probe.Handle(line)) {
  }
  probe.Stop();
  return 0;
}
