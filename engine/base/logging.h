// One log statement = one LogMessage: the line is composed while the statement
// runs and emitted whole when it ends. A statement below the minimum severity
// does not build its text or evaluate its operands.
//
//   LOG(LS_INFO) << "CUDTSrv start...";
//   LOG_ERRNO(LS_ERROR) << "recv";            // appends " : [0x...] <strerror>"
//   LOG_E(LS_ERROR, SYSTEM, code) << "...";
//
// All thresholds start at NO_LOGGING, so a default build is silent.
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace vod {

enum LoggingSeverity {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_INFO = 2,
  LS_WARNING = 3,
  LS_ERROR = 4,
  NO_LOGGING = 5,
};

enum LogErrorContext { ERRCTX_NONE, ERRCTX_ERRNO, ERRCTX_SYSTEM };

// Where lines at or above the stream threshold go. Not owned by the logger.
class LogStream {
public:
  virtual ~LogStream() = default;
  virtual void Write(const std::string& line) = 0;
};

// The process-wide settings of one program that logs.
struct LogSettings {
  int min_severity = NO_LOGGING;
  int debug_threshold = NO_LOGGING;  // standard error
  int stream_threshold = NO_LOGGING; // the log stream
  int context_threshold = LS_WARNING;
  bool elapsed_prefix = false;
  bool thread_prefix = false;
  LogStream* stream = nullptr;
};

class LogMessage {
public:
  LogMessage(const char* file, int line, int severity, LogErrorContext ctx = ERRCTX_NONE,
             int err = 0, const char* module = nullptr);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return print_stream_; }

  // Read by every statement; cheap and lock-free.
  static bool Loggable(int severity);
  // Replaces all settings at once. Any thread; meant for start-up and tests.
  static void Configure(const LogSettings& settings);
  static LogSettings Current();
  // The name printed for a severity ("Info", "<unknown>" ...).
  static const char* SeverityName(int severity);
  // Redirects what would go to standard error (tests); null restores it.
  static void SetDebugSinkForTesting(LogStream* sink);

private:
  void ComposePrefix(const char* file, int line);

  int severity_;
  std::ostringstream print_stream_;
  std::string extra_;
};

// Turns the statement's ostream& into void so that the ?: below type-checks.
class LogMessageVoidify {
public:
  void operator&(std::ostream&) {}
};

} // namespace vod

#define LOG_SEVERITY_PRECONDITION(sev)                                                             \
  !(::vod::LogMessage::Loggable(sev)) ? (void)0 : ::vod::LogMessageVoidify()&

#define LOG(sev)                                                                                   \
  LOG_SEVERITY_PRECONDITION(::vod::sev)::vod::LogMessage(__FILE__, __LINE__, ::vod::sev).stream()

#define LOG_V(sev) LOG_SEVERITY_PRECONDITION(sev)::vod::LogMessage(__FILE__, __LINE__, sev).stream()

#define LOG_E(sev, ctx, err)                                                                       \
  LOG_SEVERITY_PRECONDITION(::vod::sev)                                                            \
  ::vod::LogMessage(__FILE__, __LINE__, ::vod::sev, ::vod::ERRCTX_##ctx, (err)).stream()

#define LOG_ERRNO_EX(sev, err) LOG_E(sev, ERRNO, err)
#define LOG_ERRNO(sev) LOG_ERRNO_EX(sev, errno)
