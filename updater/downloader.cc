/*
 * Downloads a URL with libcurl into either a string or a new file, hashing the body with SHA-256
 * as it arrives. FetchToMemory and FetchToFile each fill a Sink and hand it to Perform, which sets
 * the options on the one reused handle and points both callbacks at that sink. OnHeader records
 * the declared length, and OnBody enforces the size limit, stores and hashes each chunk, and
 * reports progress. Perform then turns the sink's flags, the libcurl code, the status and the
 * length check into one Result, and adds the received bytes to total_bytes_.
 */
#include "updater/downloader.h"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "updater/sha256.h"

namespace vod {

// Where the body goes while it arrives; write errors and the size limit stop
// the transfer from inside the callback.
struct Downloader::Sink {
  // Limit on body bytes; a chunk that would carry received past it aborts the transfer.
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  int fd = -1; // the file, or -1 for memory
  // Target string when fd is -1; OnBody dereferences it in that case, so one of the two must be
  // set.
  std::string* memory = nullptr;
  Sha256 hash;
  // Set by OnBody when the limit is hit; libcurl itself then reports only a write error.
  bool too_large = false;
  // errno of the failed write; nonzero marks the failure as local.
  int write_errno = 0;
  const Progress* progress = nullptr;
  // -1 until a Content-Length header parses; each new status line resets it.
  int64_t content_length = -1;
};

namespace {

// Returning anything but n makes libcurl abort with a write error. The limit is checked before
// storing, so nothing past max_bytes is kept: with max 100, 90 received and a 20-byte chunk, 110 >
// 100 stops the transfer with the 90 bytes in place.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Downloader::Sink*>(user);
  const size_t n = size * count;
  if (sink->received + n > sink->max_bytes) {
    sink->too_large = true;
    return 0; // stops the transfer
  }
  if (sink->fd >= 0) {
    size_t done = 0;
    // write may take only part of the chunk, so it loops until all is written and retries on
    // EINTR; a zero return also counts as failure, so the loop cannot spin.
    while (done < n) {
      const ssize_t w = write(sink->fd, data + done, n - done);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        sink->write_errno = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  } else {
    sink->memory->append(data, n);
  }
  // Hashed after storing, so the digest covers exactly the bytes kept.
  sink->hash.Update(data, n);
  sink->received += n;
  if (sink->progress != nullptr && *sink->progress)
    (*sink->progress)(sink->received, sink->content_length);
  return n;
}

// The declared length becomes known with the headers, before the body.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  // libcurl calls this once per header line, the status line and the closing blank line included.
  auto* sink = static_cast<Downloader::Sink*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kName = "content-length:";
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    int64_t value = 0;
    bool digits = false;
    // Digits accumulate and whitespace (the CRLF too) is skipped; any other character leaves the
    // length unknown. "Content-Length: 1234\r\n" gives 1234.
    for (char c : line.substr(kName.size())) {
      if (c >= '0' && c <= '9') {
        // value * 10 + 9 must still fit in int64_t, so a larger value drops the header.
        if (value > (INT64_MAX - 9) / 10)
          return n; // absurd: treated as absent
        value = value * 10 + (c - '0');
        digits = true;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        return n;
      }
    }
    // A header without digits keeps the length known so far.
    if (digits)
      sink->content_length = value;
  } else if (line.rfind("HTTP/", 0) == 0) {
    sink->content_length = -1; // a new answer (after 100 Continue) starts over
  }
  return n;
}

} // namespace

Downloader::Downloader() {
  static std::once_flag once;
  // curl_global_init must run once per process before any handle exists; call_once holds that
  // across instances and threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // May stay null; Perform checks it and reports the failure.
  curl_ = curl_easy_init();
}

Downloader::~Downloader() {
  if (curl_ != nullptr)
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Downloader::Result Downloader::Perform(const std::string& url, Sink* sink) {
  Result r;
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) {
    r.error = "libcurl could not be initialised";
    return r;
  }
  // The options are set again on every call because the handle is reused across downloads.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, ""); // a direct connection, whatever the environment says
  // Without redirects a 3xx answer fails the status check below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "TarselUpdater");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, sink);
  // A body that ends early must not pass as complete.
  curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  // status stays 0 when no answer arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  r.bytes = sink->received;
  r.content_length = sink->content_length;
  // Counts partial and rejected bodies too.
  total_bytes_ += sink->received;
  // The sink's flags go first: its own aborts reach libcurl as a plain write error, and these
  // branches give the real reason.
  if (sink->too_large) {
    r.error = "the answer is larger than " + std::to_string(sink->max_bytes) + " bytes";
  } else if (sink->write_errno != 0) {
    r.local_error = true;
    r.error = std::string("cannot write the download: ") + std::strerror(sink->write_errno);
  } else if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else if (r.status != 200) {
    r.error = "the server answered " + std::to_string(r.status);
  } else if (r.content_length >= 0 && static_cast<uint64_t>(r.content_length) != r.bytes) {
    r.error = "received " + std::to_string(r.bytes) + " of " + std::to_string(r.content_length) +
              " bytes";
  } else {
    r.ok = true;
    r.sha256 = sink->hash.HexDigest();
  }
  return r;
}

Downloader::Result Downloader::FetchToMemory(const std::string& url, uint64_t max_bytes,
                                             std::string* body) {
  // body is cleared before the transfer and again on failure, so the caller never sees a partial
  // answer.
  body->clear();
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.memory = body;
  Result r = Perform(url, &sink);
  if (!r.ok)
    body->clear();
  return r;
}

Downloader::Result Downloader::FetchToFile(const std::string& url, const std::string& path,
                                           uint64_t max_bytes, const Progress& progress) {
  Result r;
  // Removing first and then opening with O_EXCL | O_NOFOLLOW replaces whatever was there while
  // refusing to open through a link or a file created in between.
  unlink(path.c_str());
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.progress = &progress;
  sink.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sink.fd < 0) {
    r.local_error = true;
    r.error = path + ": " + std::strerror(errno);
    return r;
  }
  r = Perform(url, &sink);
  // Flushed only on success; a failed flush turns the result into a local error.
  if (r.ok && fsync(sink.fd) != 0) {
    r.ok = false;
    r.local_error = true;
    r.error = path + ": " + std::strerror(errno);
  }
  if (close(sink.fd) != 0 && r.ok) {
    r.ok = false;
    r.error = path + ": " + std::strerror(errno);
  }
  // Any failure, a late flush or close included, removes the partial file.
  if (!r.ok)
    unlink(path.c_str());
  return r;
}

} // namespace vod
