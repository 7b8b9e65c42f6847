// HTTP downloads of the updater (libcurl): the version description and the
// program files. One handle serves a whole run, so the files come over one
// kept-alive connection. No proxy, no redirects, 10 s to connect, and a
// transfer that stalls is given up.
//
// A download counts only when the answer is 200, the body is complete (as
// long as Content-Length said, when it said anything) and within the size
// limit; the caller then checks the hash. Not thread-safe: one thread uses
// one Downloader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vod {

class Downloader {
public:
  struct Result {
    bool ok = false;
    long status = 0;             // the HTTP status, 0 when none came
    uint64_t bytes = 0;          // body bytes received
    int64_t content_length = -1; // -1 when the answer named none
    std::string error;           // why it did not count
    bool local_error = false;    // the file could not be created or written
    std::string sha256;          // hex digest of the body (when ok)
  };
  // Called while a body arrives: bytes so far and the expected total (-1 when
  // unknown). The loop may be pumped from here.
  using Progress = std::function<void(uint64_t received, int64_t total)>;

  static constexpr long kConnectTimeoutMs = 10000;
  // A transfer slower than this for kStallSeconds is given up.
  static constexpr long kStallBytesPerSecond = 1;
  static constexpr long kStallSeconds = 30;

  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Downloads `url` into memory, at most `max_bytes`.
  Result FetchToMemory(const std::string& url, uint64_t max_bytes, std::string* body);

  // Downloads `url` into a new file `path` (created with mode 0600, an
  // existing file or link of that name is replaced), flushed to disk before
  // it counts. On failure the file is removed.
  Result FetchToFile(const std::string& url, const std::string& path, uint64_t max_bytes,
                     const Progress& progress);

  // Bytes of bodies received through this downloader so far.
  uint64_t total_bytes() const { return total_bytes_; }

  // Where a body goes while it arrives (internal to the transfer callbacks).
  struct Sink;

private:
  Result Perform(const std::string& url, Sink* sink);

  void* curl_ = nullptr; // CURL*
  uint64_t total_bytes_ = 0;
};

} // namespace vod
