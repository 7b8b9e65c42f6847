// TarselUpdater: keeps the installed files at the version the update server
// publishes.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/window/windowloop.h"
#include "engine/base/settings.h"
#include "engine/platform/registry.h"
#include "updater/fileio.h"
#include "updater/updaterapp.h"

namespace {

constexpr char kUsage[] =
    "Usage: TarselUpdater [--once]\n"
    "\n"
    "Keeps the files in this program's folder (Tarsel, libvod.so, the plug-ins, this\n"
    "program) at the version the update server publishes. Settings come from\n"
    "updated.ini in the same folder:\n"
    "  [UPDATEPATH] URL=<URL prefix of version.txt>  PublicKey=<64 hex digits, Ed25519>\n"
    "  [Version]    Ver=<installed version, a.b.c.d>\n"
    "The first check runs 5 s after start, then every 2 hours. A newer version whose\n"
    "description is signed with the key and whose files have the listed SHA-256 is\n"
    "installed all or nothing; Tarsel is stopped and started again, browsers that have\n"
    "a plug-in file loaded are closed, and the site named in www.txt is reopened.\n"
    "One updater runs per user; it stays in the foreground until SIGTERM or Ctrl-C.\n"
    "\n"
    "  --once      check now, update when due, and exit: 0 updated or current,\n"
    "              1 no description, refused or failed, 2 another updater runs\n"
    "  -h, --help  show this text\n"
    "\n"
    "Environment: TARSEL_LOG=info (or verbose, warning, error) writes log lines to\n"
    "standard error; TARSEL_REGISTRY_ROOT is the key store of the Run value.\n";

// readlink writes no terminating NUL, so the length n bounds the string; on failure (-1) or an
// empty result the caller gets "" and main exits with 1. A path longer than PATH_MAX - 1 bytes
// comes back cut at that length.
std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Test hook: TARSEL_UPDATER_RENAME_PAUSE="<n>:<ms>" pauses for <ms> after the
// <n>-th rename of an install, so that a test can cut the install short at a
// known point. Nothing when unset or malformed.
std::function<void(const std::string&)> RenamePauseHook() {
  // sscanf stops after the second number, so "3:500x" is still accepted as 3 and 500; zero or
  // negative values for either count as malformed.
  const char* v = std::getenv("TARSEL_UPDATER_RENAME_PAUSE");
  int at = 0;
  int ms = 0;
  if (v == nullptr || std::sscanf(v, "%d:%d", &at, &ms) != 2 || at <= 0 || ms <= 0)
    return nullptr;
  // count lives in the lambda's own state and starts at 0; with "3:500" every rename is logged and
  // only the third is followed by a 500 ms sleep. A copy of the returned function counts on its
  // own.
  return [at, ms, count = 0](const std::string& name) mutable {
    std::fprintf(stderr, "TarselUpdater: renamed %s\n", name.c_str());
    if (++count == at)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
}

} // namespace

int main(int argc, char** argv) {
  bool once = false;
  // Arguments are taken in order: "--once -h" prints the help, but "--bogus -h" stops at the
  // unknown option with exit 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--once") == 0) {
      once = true;
      continue;
    }
    std::fprintf(stderr, "TarselUpdater: unknown option '%s'\n\n%s", argv[i], kUsage);
    return 2;
  }

  // Blocked before anything else so that neither signal ends the process with its default action;
  // they reach the program only through the loop's WatchSignals below. The block is undone before
  // execv, which keeps the signal mask.
  vod::WindowLoop::BlockSignals({SIGTERM, SIGINT});
  const vod::Settings& settings = vod::Settings::Get();
  vod::ApplyLogSettings(settings);

  vod::CUpdaterApp::Options options;
  options.exe_path = ExecutablePath();
  if (options.exe_path.empty()) {
    std::fputs("TarselUpdater: cannot find its own file\n", stderr);
    return 1;
  }
  options.folder = vod::DirOf(options.exe_path);
  // An empty registry_root in the settings means the registry's default root.
  options.registry_root =
      settings.registry_root.empty() ? vod::RegistryKey::DefaultRoot() : settings.registry_root;
  options.once = once;
  options.run.folder = options.folder;
  options.run.uid = getuid();
  const char* path = std::getenv("PATH");
  // The fallback search path is used only when the environment has no PATH at all.
  options.run.path = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  options.run.after_rename = RenamePauseHook();

  bool restart = false;
  // The loop is declared before the app, so the app is destroyed first; its destructor still calls
  // the loop to stop its timers and reap children. Both are gone before execv runs.
  int code = 0;
  {
    vod::WindowLoop loop;
    loop.WatchSignals({SIGTERM, SIGINT}, [&loop](int) { loop.Quit(); });
    vod::CUpdaterApp app(&loop, options);
    if (!app.InitInstance())
      return once ? 2 : 0; // another updater runs
    code = app.Run();
    // Read while the app still exists; the scope ends right after.
    restart = app.restart_self();
  }
  if (restart) {
    // This file was replaced: the new program takes over (the window name was
    // released above).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The same argv is passed on; restart is only set without --once, so no option is repeated in
    // practice.
    execv(options.exe_path.c_str(), argv);
    // execv returns only when it fails; the old program then ends with 1 instead of running on.
    std::perror("TarselUpdater: cannot start the new version");
    return 1;
  }
  return code;
}
