// A program running inside a lab namespace with its standard input and
// output on pipes: tests write command lines and wait for answer lines.
// Standard error goes to a log file. Every line of output is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netlab/netlab.h"

namespace vod::test {

class LabProcess {
public:
  // Starts argv in `ns` of `lab` (which must outlive this object). Check ok().
  LabProcess(NetLab* lab, const std::string& ns, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const std::string& log_file);
  // Closes its input (a well-behaved program then ends), then stops it.
  ~LabProcess();
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  // The program's own process id (it runs directly, not under a shell).
  pid_t pid() const { return pid_; }
  const std::string& log_file() const { return log_file_; }

  // Writes one line (a newline is added).
  bool Send(const std::string& line);
  // The first line at or after the cursor that starts with `prefix`; the
  // cursor moves past it. Nothing when none comes within `timeout`.
  std::optional<std::string> Expect(const std::string& prefix,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Send, then Expect.
  std::optional<std::string> Ask(const std::string& line, const std::string& prefix,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when any line so far (whatever the cursor) starts with `prefix`.
  bool Seen(const std::string& prefix);
  // Every line so far.
  std::vector<std::string> Lines();
  // Closes the input and waits for the program to end; its wait status.
  int Finish(int grace_ms = 5000);

private:
  void ReadLoop();

  NetLab* lab_;
  std::string log_file_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_; // guarded by mutex_
  size_t cursor_ = 0;              // guarded by mutex_
  bool eof_ = false;               // guarded by mutex_
};

} // namespace vod::test
