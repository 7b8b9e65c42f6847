// One run of the real Tarsel program in a test: a folder of its own holding a
// copy of the program and the engine library to load (the real libvod.so or
// the recording stand-in), its log (TARSEL_LOG=info) and the stand-in's record
// of engine calls.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/netlab/netns.h"
#include "tests/support/tempdir.h"

namespace vod::test {

class TarselHost {
public:
  // Copies the program (it loads libvod.so from the folder of its real path)
  // and links `engine_lib` beside it as libvod.so.
  explicit TarselHost(const std::string& engine_lib);
  // Kills the program if it still runs.
  ~TarselHost();
  TarselHost(const TarselHost&) = delete;
  TarselHost& operator=(const TarselHost&) = delete;

  // Starts the program inside `ns`; with `gated`, the stand-in engine's Init
  // waits until OpenGate. False when it could not be started.
  bool Start(const NetNs& ns, bool gated = false, const std::vector<std::string>& args = {});
  void OpenGate();
  // Sends SIGTERM and waits for the exit; its exit code, -1 on a signal or
  // when it did not end in time.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the program to end by itself; its exit code, or -1.
  int WaitForExit(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  const std::string& folder() const { return dir_.path(); }
  std::string Log() const { return ReadFile(dir_.path() + "/host.log"); }
  // The stand-in engine's calls, one per line.
  std::vector<std::string> Record() const;

private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// The plug-ins' view of a host inside `ns`: its "TarselMain" window exists.
bool HostStarted(const NetNs& ns);
// ... and has the child "rezuvaze".
bool HostReady(const NetNs& ns);

} // namespace vod::test
