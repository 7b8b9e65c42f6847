// A program started in the background for a test (a server under test, or
// Redis), with its standard output and error in a file; stopped with a
// signal and waited for. Ends it with SIGKILL on destruction if still alive.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vod::test {

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, or looked up in PATH) with output to `log_file`.
  bool Start(const std::vector<std::string>& argv, const std::string& log_file);
  // Sends `sig` and waits up to `timeout` for the exit; true with the wait
  // status in *status when it ended.
  bool Stop(int sig, std::chrono::milliseconds timeout, int* status);
  // True when it has ended (the status is kept).
  bool Exited(int* status = nullptr);
  pid_t pid() const { return pid_; }
  // What it has written so far.
  std::string Output() const;

private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string log_file_;
};

} // namespace vod::test
