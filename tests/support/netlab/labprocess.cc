/*
 * Wraps one program run by a NetLab, with piped standard input and output, as a line-based
 * conversation. The constructor spawns it through the lab and starts a reader thread. That thread
 * splits the output into lines, appends them to lines_ under mutex_, wakes changed_, and sets eof_
 * when the output ends. Expect scans forward from cursor_, so each matching line is taken once,
 * while Seen and Lines look at all lines. Finish closes the input, waits out a grace period for
 * the output to end, has the lab stop the process, and joins the reader before closing the output
 * fd.
 */
#include "tests/support/netlab/labprocess.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace vod::test {

LabProcess::LabProcess(NetLab* lab, const std::string& ns, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& log_file)
    : lab_(lab), log_file_(log_file) {
  // A child that has gone must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // SpawnPiped fills in in_fd_ and out_fd_; the reader thread only starts when a process was made.
  pid_ = lab_->SpawnPiped(ns, argv, env, log_file, &in_fd_, &out_fd_);
  if (pid_ > 0)
    reader_ = std::thread([this] { ReadLoop(); });
}

LabProcess::~LabProcess() {
  Finish(2000);
}

// Writes the line plus '\n', looping over partial writes. Returns false once Finish has closed the
// input, or on a write error such as EPIPE from a child that has gone.
bool LabProcess::Send(const std::string& line) {
  if (in_fd_ < 0)
    return false;
  const std::string text = line + "\n";
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(in_fd_, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

// Lines are taken in order: a match moves cursor_ past it, so the lines before it that did not
// match are skipped for good too. Example: lines "A", "B1", "C" with prefix "B" return "B1" and
// leave cursor_ at 2.
std::optional<std::string> LabProcess::Expect(const std::string& prefix,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (size_t i = cursor_; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) {
        cursor_ = i + 1;
        return lines_[i];
      }
    }
    // A wakeup, spurious or not, leads to a rescan. Once the output has ended with no match, the
    // call returns nullopt at once rather than waiting for the deadline.
    if (eof_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout)
      return std::nullopt;
  }
}

std::optional<std::string> LabProcess::Ask(const std::string& line, const std::string& prefix,
                                           std::chrono::milliseconds timeout) {
  if (!Send(line))
    return std::nullopt;
  return Expect(prefix, timeout);
}

// Ignores cursor_ and checks every line received so far.
bool LabProcess::Seen(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : lines_) {
    if (line.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

std::vector<std::string> LabProcess::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LabProcess::Finish(int grace_ms) {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  int status = -1;
  if (pid_ > 0) {
    // Closing the input asks the program to end; Stop only insists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Returns early once the reader reports end of output; otherwise it waits up to grace_ms.
      changed_.wait_until(lock, deadline, [this] { return eof_; });
    }
    // The lab stops the process with a 1000 ms limit and fills in its wait status.
    lab_->Stop(pid_, &status, 1000);
    pid_ = -1;
  }
  // The join comes only after the process is stopped, since the reader blocks in read until the
  // output closes. out_fd_ is closed after the join so the reader never reads a closed or reused
  // fd.
  if (reader_.joinable())
    reader_.join();
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  return status;
}

// Splits on '\n' without removing any '\r'. Complete lines are gathered before taking the lock, so
// the lock covers only the append. A last line without a newline is still kept when the output
// ends, and eof_ is set under the lock so that Expect and Finish wake and see it.
void LabProcess::ReadLoop() {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::vector<std::string> complete;
    while ((nl = partial.find('\n')) != std::string::npos) {
      complete.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    if (!complete.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.insert(lines_.end(), complete.begin(), complete.end());
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty())
    lines_.push_back(partial);
  eof_ = true;
  changed_.notify_all();
}

} // namespace vod::test
