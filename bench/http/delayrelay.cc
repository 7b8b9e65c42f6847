// The tests' delay proxy as a program, for benchmark scripts: puts a round
// trip between its clients and a loopback server.
//   delayrelay TARGET_PORT ROUND_TRIP_MS [slowstart]
// Prints the port it listens on, then relays until it is killed. With
// "slowstart" each direction of a connection starts with a Linux initial
// window and doubles it every round trip.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "tests/support/delayproxy.h"

int main(int argc, char** argv) {
  const bool slow_start = argc == 4 && std::string(argv[3]) == "slowstart";
  if (argc != 3 && !slow_start) {
    std::fprintf(stderr, "usage: %s TARGET_PORT ROUND_TRIP_MS [slowstart]\n", argv[0]);
    return 2;
  }
  vod::test::DelayProxy proxy(static_cast<uint16_t>(std::atoi(argv[1])),
                              std::chrono::milliseconds(std::atoi(argv[2])),
                              slow_start ? vod::test::DelayProxy::kLinuxInitialWindow : 0);
  std::string error;
  if (!proxy.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%u\n", proxy.port());
  std::fflush(stdout);
  for (;;)
    pause();
}
