/*
 * Tests LogMessage against process-wide settings: severity filtering, line format per severity,
 * the stream and debug sinks, error-code suffixes and optional prefixes. LoggingTest saves the
 * current settings and restores them in TearDown, so no test leaks configuration into the next.
 * CaptureStream records each finished line for matching.
 */
#include "engine/base/logging.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace vod {
namespace {

class CaptureStream : public LogStream {
public:
  void Write(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

class LoggingTest : public ::testing::Test {
protected:
  void SetUp() override { saved_ = LogMessage::Current(); }
  void TearDown() override {
    LogMessage::Configure(saved_);
    LogMessage::SetDebugSinkForTesting(nullptr);
  }
  // Setting both the minimum severity and the stream threshold to the same level routes every
  // message at or above it to capture_.
  void Lower(int level) {
    LogSettings s;
    s.min_severity = level;
    s.stream_threshold = level;
    s.stream = &capture_;
    LogMessage::Configure(s);
  }
  CaptureStream capture_;
  LogSettings saved_;
};

// The side effect shows whether a filtered LOG evaluated its operands.
int Evaluated(int& counter) {
  return ++counter;
}

TEST_F(LoggingTest, SilentByDefaultWithoutEvaluatingOperands) {
  // With default settings even LS_ERROR is dropped, and the streamed expression is never run.
  LogMessage::Configure(LogSettings{});
  int counter = 0;
  LOG(LS_ERROR) << Evaluated(counter);
  EXPECT_EQ(counter, 0);
  EXPECT_TRUE(capture_.lines.empty());
}

// At Info and below, a line is just the timestamp and text. Warning and Error add the severity
// name and file:line, and an unlisted severity such as 7 prints "<unknown>".
TEST_F(LoggingTest, LineFormatPerSeverity) {
  Lower(LS_SENSITIVE);
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])";
  struct Case {
    int severity;
    std::string pattern;
  } cases[] = {
      {LS_SENSITIVE, stamp + "hello\n"},
      {LS_VERBOSE, stamp + "hello\n"},
      {LS_INFO, stamp + "hello\n"},
      {LS_WARNING, stamp + R"(Warning\(logging_test\.cc:\d+\): hello\n)"},
      {LS_ERROR, stamp + R"(Error\(logging_test\.cc:\d+\): hello\n)"},
      {7, stamp + R"(<unknown>\(logging_test\.cc:\d+\): hello\n)"},
  };
  for (const auto& c : cases) {
    capture_.lines.clear();
    LOG_V(c.severity) << "hello";
    ASSERT_EQ(capture_.lines.size(), 1u) << c.severity;
    EXPECT_TRUE(std::regex_match(capture_.lines[0], std::regex(c.pattern)))
        << c.severity << ": " << capture_.lines[0];
  }
}

TEST_F(LoggingTest, BelowStreamThresholdGoesNowhere) {
  Lower(LS_SENSITIVE);
  LogSettings s = LogMessage::Current();
  // The minimum severity still lets Info through, but the stream threshold alone keeps it off the
  // stream.
  s.stream_threshold = LS_WARNING;
  LogMessage::Configure(s);
  LOG(LS_INFO) << "quiet";
  LOG(LS_WARNING) << "loud";
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_NE(capture_.lines[0].find("loud"), std::string::npos);
}

TEST_F(LoggingTest, FileBaseNameWithEitherSeparator) {
  Lower(LS_SENSITIVE);
  // Only the part after the last separator is printed, whether the separator is '/' or '\'.
  LogMessage("a/b/c/unix.cc", 5, LS_ERROR).stream() << "x";
  LogMessage("C:\\src\\win.cpp", 6, LS_ERROR).stream() << "y";
  ASSERT_EQ(capture_.lines.size(), 2u);
  EXPECT_NE(capture_.lines[0].find("Error(unix.cc:5): x\n"), std::string::npos);
  EXPECT_NE(capture_.lines[1].find("Error(win.cpp:6): y\n"), std::string::npos);
}

TEST_F(LoggingTest, ErrorContextAppendsCodeAndTrimmedText) {
  Lower(LS_SENSITIVE);
  // The code is appended as 0x followed by eight hex digits, then its system message, with only
  // the single final newline.
  LOG_ERRNO_EX(LS_ERROR, 2) << "open";
  LOG_E(LS_ERROR, SYSTEM, 0x68) << "conn";
  ASSERT_EQ(capture_.lines.size(), 2u);
  EXPECT_NE(capture_.lines[0].find("open : [0x00000002] No such file or directory\n"),
            std::string::npos);
  EXPECT_NE(capture_.lines[1].find("conn : [0x00000068] Connection reset by peer\n"),
            std::string::npos);
}

TEST_F(LoggingTest, DebugThresholdWritesToStandardErrorSink) {
  CaptureStream debug;
  // The debug sink takes lines at or above debug_threshold, independent of the stream.
  LogMessage::SetDebugSinkForTesting(&debug);
  LogSettings s;
  s.min_severity = LS_INFO;
  s.debug_threshold = LS_INFO;
  LogMessage::Configure(s);
  LOG(LS_VERBOSE) << "no";
  LOG(LS_INFO) << "yes";
  ASSERT_EQ(debug.lines.size(), 1u);
  EXPECT_NE(debug.lines[0].find("yes"), std::string::npos);
}

TEST_F(LoggingTest, ElapsedAndThreadPrefixes) {
  Lower(LS_SENSITIVE);
  LogSettings s = LogMessage::Current();
  s.elapsed_prefix = true;
  s.thread_prefix = true;
  LogMessage::Configure(s);
  LOG(LS_INFO) << "z";
  ASSERT_EQ(capture_.lines.size(), 1u);
  // The elapsed prefix comes first, then the timestamp, then the thread id in hex.
  EXPECT_TRUE(std::regex_match(
      capture_.lines[0],
      std::regex(R"(\[\d{3,}:\d{3}\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[[0-9a-f]+\] z\n)")))
      << capture_.lines[0];
}

} // namespace
} // namespace vod
