// Runs a helper program (ffmpeg, ffprobe, nginx, a built tool) for a test:
// no shell, arguments passed as they are, output captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vod::test {

struct SubprocessResult {
  bool started = false;   // the program could be run at all
  bool timed_out = false; // killed after the time limit
  int exit_code = -1;     // -1 when it did not exit normally
  std::string out;        // standard output
  std::string err;        // standard error

  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up in PATH) with argv and waits for it, up to
// `timeout` (then it is killed). Standard input is /dev/null. Blocks the
// calling thread; any thread.
SubprocessResult RunSubprocess(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout = std::chrono::seconds(120));

// True when `program` is found in PATH (or is an executable path).
bool ProgramExists(const std::string& program);

} // namespace vod::test
