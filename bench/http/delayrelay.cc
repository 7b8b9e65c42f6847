// The tests' delay proxy as a program, for benchmark scripts: puts a round
// trip between its clients and a loopback server.
//   delayrelay TARGET_PORT ROUND_TRIP_MS
// Prints the port it listens on, then relays until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "tests/support/delayproxy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET_PORT ROUND_TRIP_MS\n", argv[0]);
    return 2;
  }
  vod::test::DelayProxy proxy(static_cast<uint16_t>(std::atoi(argv[1])),
                              std::chrono::milliseconds(std::atoi(argv[2])));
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
