/*
 * Implements log messages against one set of process-wide settings guarded by a mutex, with the
 * minimum severity copied into an atomic so that Loggable takes no lock. A LogMessage writes its
 * prefix when it is built, gathers the statement's text, and appends any error code and text. Its
 * destructor reads the thresholds and sinks under the lock, then writes the finished line to
 * standard error (or the test sink) and to the configured stream.
 */
#include "engine/base/logging.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iomanip>
#include <pthread.h>
#include <unistd.h>

#include "engine/platform/ticks.h"

namespace vod {
namespace {

// Taken while the program's statics are initialised.
const uint32_t g_start_tick = Time();

// Starts at NO_LOGGING, so every statement is skipped until Configure lowers it.
std::atomic<int> g_min_severity{NO_LOGGING};
std::mutex g_settings_mutex;
LogSettings g_settings;            // guarded by g_settings_mutex
LogStream* g_debug_sink = nullptr; // guarded by g_settings_mutex

void WriteStderr(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    // Retries a write interrupted by a signal and carries on after partial writes; any other
    // failure or a zero-byte write drops the rest of the line.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.pop_back();
  return s;
}

const char* BaseName(const char* path) {
  const char* base = path;
  // Keeps what follows the last slash or backslash: src/a/b.cc becomes b.cc.
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\')
      base = p + 1;
  }
  return base;
}

} // namespace

bool LogMessage::Loggable(int severity) {
  return severity >= g_min_severity.load(std::memory_order_relaxed);
}

void LogMessage::Configure(const LogSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = settings;
  // The atomic is stored under the same lock, so it follows the latest settings, while Loggable
  // reads it without locking.
  g_min_severity.store(settings.min_severity, std::memory_order_relaxed);
}

LogSettings LogMessage::Current() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

void LogMessage::SetDebugSinkForTesting(LogStream* sink) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_debug_sink = sink;
}

const char* LogMessage::SeverityName(int severity) {
  switch (severity) {
  case LS_SENSITIVE:
    return "Sensitive";
  case LS_VERBOSE:
    return "Verbose";
  case LS_INFO:
    return "Info";
  case LS_WARNING:
    return "Warning";
  case LS_ERROR:
    return "Error";
  default:
    return "<unknown>";
  }
}

LogMessage::LogMessage(const char* file, int line, int severity, LogErrorContext ctx, int err,
                       const char* /*module*/)
    : severity_(severity) {
  ComposePrefix(file, line);
  if (ctx != ERRCTX_NONE) {
    char code[16];
    // Error 2 prints as [0x00000002].
    std::snprintf(code, sizeof(code), "%08X", static_cast<unsigned>(err));
    extra_ = std::string("[0x") + code + "]";
    // This platform has one table of error texts for both kinds.
    char buf[256];
    // Uses the char* that strerror_r returns rather than buf, then trims trailing blanks and
    // newlines.
    const char* text = strerror_r(err, buf, sizeof(buf));
    const std::string msg = TrimRight(text != nullptr ? text : "");
    if (!msg.empty())
      extra_ += " " + msg;
  }
}

void LogMessage::ComposePrefix(const char* file, int line) {
  const LogSettings s = Current();
  if (s.elapsed_prefix) {
    // Milliseconds since static initialisation, printed as seconds:milliseconds with each part
    // padded to three digits: 65432 ms prints [065:432].
    const uint32_t ms = static_cast<uint32_t>(TimeSince(g_start_tick));
    print_stream_ << "[" << std::setfill('0') << std::setw(3) << ms / 1000 << ":" << std::setw(3)
                  << ms % 1000 << "] " << std::setfill(' ');
  }
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "[%d-%02d-%02d %02d:%02d:%02d]", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  print_stream_ << stamp;
  if (s.thread_prefix)
    print_stream_ << "[" << std::hex << static_cast<unsigned long>(pthread_self()) << std::dec
                  << "] ";
  // Only statements at or above context_threshold get the severity and file:line, for example
  // Warning(b.cc:12): .
  if (severity_ >= s.context_threshold)
    print_stream_ << SeverityName(severity_) << "(" << BaseName(file) << ":" << line << "): ";
}

LogMessage::~LogMessage() {
  if (!extra_.empty())
    print_stream_ << " : " << extra_;
  print_stream_ << "\n";
  const std::string line = print_stream_.str();
  LogStream* stream = nullptr;
  LogStream* debug_sink = nullptr;
  bool to_debug = false;
  {
    // The sinks are copied under the lock and written after it is released, so a slow Write does
    // not hold up logging on other threads, and a sink that logs does not block on the
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    to_debug = severity_ >= g_settings.debug_threshold;
    if (severity_ >= g_settings.stream_threshold)
      stream = g_settings.stream;
    debug_sink = g_debug_sink;
  }
  if (to_debug) {
    if (debug_sink != nullptr)
      debug_sink->Write(line);
    else
      WriteStderr(line);
  }
  if (stream != nullptr)
    stream->Write(line);
}

} // namespace vod
