#include "tests/host/tarselhost.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "common/window/windowclient.h"

namespace vod::test {

TarselHost::TarselHost(const std::string& engine_lib) {
  namespace fs = std::filesystem;
  fs::copy_file(TARSEL_BIN, dir_.path() + "/Tarsel");
  // Makes the copy readable, writable and runnable by its owner.
  fs::permissions(dir_.path() + "/Tarsel", fs::perms::owner_all);
  fs::create_symlink(engine_lib, dir_.path() + "/libvod.so");
  fs::create_directory(dir_.path() + "/cache");
}

TarselHost::~TarselHost() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool TarselHost::Start(const NetNs& ns, bool gated, const std::vector<std::string>& args) {
  const std::string& d = dir_.path();
  std::vector<std::string> env = {
      "TARSEL_LOG=info",
      "TARSEL_CACHE_DIR=" + d + "/cache",
      "TARSEL_REGISTRY_ROOT=" + d + "/registry",
      "VOD_FAKE_RECORD=" + d + "/record",
  };
  if (gated)
    env.push_back("VOD_FAKE_INIT_GATE=" + d + "/gate");
  std::vector<std::string> argv = {d + "/Tarsel"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ns.Spawn(argv, env, d + "/host.log");
  return pid_ > 0;
}

void TarselHost::OpenGate() {
  std::ofstream(dir_.path() + "/gate") << "open\n";
}

int TarselHost::WaitForExit(std::chrono::milliseconds timeout) {
  int status = 0;
  if (pid_ <= 0 || !WaitExit(pid_, timeout, &status))
    return -1;
  // The child is reaped, so the destructor and Stop must no longer signal this pid.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TarselHost::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0)
    return -1;
  kill(pid_, SIGTERM);
  return WaitForExit(timeout);
}

std::vector<std::string> TarselHost::Record() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_.path() + "/record");
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

bool HostStarted(const NetNs& ns) {
  return ns.Call([] { return FindWindow("TarselMain", std::chrono::seconds(2)).has_value(); });
}

bool HostReady(const NetNs& ns) {
  return ns.Call([] {
    auto frame = FindWindow("TarselMain", std::chrono::seconds(2));
    return frame && FindWindowEx(*frame, "rezuvaze", std::chrono::seconds(2)).has_value();
  });
}

} // namespace vod::test
