// tarsel-native-host: the native-messaging host of the browser extension. The
// browser starts it when the extension connects; it keeps the host program
// (Tarsel, from this program's folder) running and reports its readiness to
// the extension. See nativehostsession.h for the messages.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "plugins/core/messengerloop.h"
#include "plugins/webext/host/nativehostsession.h"

namespace {

// This program's folder, with its trailing '/'.
std::string ProgramFolder() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0)
    return {};
  const std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs("Usage: tarsel-native-host [ORIGIN...]\n"
               "Started by a browser for the Tarsel extension; speaks native messaging on\n"
               "standard input and output.\n",
               stdout);
    return 0;
  }
  // A browser that went away must not kill us in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  vod::MessengerLoop loop;
  vod::NativeHostSession session(&loop, ProgramFolder(), STDIN_FILENO, STDOUT_FILENO);
  return session.Run();
}
