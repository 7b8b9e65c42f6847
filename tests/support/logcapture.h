// Collects the log lines written while it lives (from any thread) and puts
// the previous log settings back when it goes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/base/logging.h"

namespace vod::test {

class LogCapture : public LogStream {
public:
  enum class Route {
    // The log stream (the engine's log file in production).
    kStream,
    // Standard error, as a program that logs to its console.
    kDebug,
  };

  // Lines at or above `severity` are kept. Replaces the process's log
  // settings until destruction.
  explicit LogCapture(int severity = LS_INFO, Route route = Route::kStream);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Write(const std::string& line) override;

  // Every line so far, joined (each ends in its newline).
  std::string text();
  std::vector<std::string> lines();
  // True when some line contains `part`.
  bool Has(const std::string& part);
  // The text so far; the capture starts empty again.
  std::string Take();

private:
  LogSettings saved_;
  Route route_;
  std::mutex mutex_;
  std::vector<std::string> lines_; // guarded by mutex_
};

} // namespace vod::test
