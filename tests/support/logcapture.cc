/*
 * Replaces the process log settings so that lines at or above a severity reach this object,
 * through either the stream or the debug sink. The saved settings come back on destruction. Every
 * accessor locks the same mutex as Write, so other threads may keep logging meanwhile.
 */
#include "tests/support/logcapture.h"

namespace vod::test {

LogCapture::LogCapture(int severity, Route route) : saved_(LogMessage::Current()), route_(route) {
  LogSettings s;
  s.min_severity = severity;
  if (route_ == Route::kStream) {
    s.stream_threshold = severity;
    s.stream = this;
  } else {
    s.debug_threshold = severity;
  }
  LogMessage::Configure(s);
  // The debug route also installs this object as the debug sink.
  if (route_ == Route::kDebug)
    LogMessage::SetDebugSinkForTesting(this);
}

LogCapture::~LogCapture() {
  if (route_ == Route::kDebug)
    LogMessage::SetDebugSinkForTesting(nullptr);
  LogMessage::Configure(saved_);
}

void LogCapture::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

std::string LogCapture::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& line : lines_)
    all += line;
  return all;
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogCapture::Has(const std::string& part) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : lines_) {
    if (line.find(part) != std::string::npos)
      return true;
  }
  return false;
}

std::string LogCapture::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& line : lines_)
    all += line;
  // Joining and clearing under one lock loses no line written in between.
  lines_.clear();
  return all;
}

} // namespace vod::test
