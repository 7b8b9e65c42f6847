/*
 * A blocking loopback RTSP client. The constructor connects and sets a 20 s receive timeout.
 * ReadItem cuts the receive buffer into either "$" frames (a channel byte and a 16-bit big-endian
 * length) or text messages (a head up to the blank line, then a Content-Length body), and calls
 * Fill whenever nothing whole is buffered yet. Request sends a request with a rising CSeq and
 * reads until the first response head, parking every other item in kept_. Next hands out the
 * parked items before it reads new ones.
 */
#include "tests/engine/core/rtsp/rtspclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tests/support/loopbackpeer.h"

namespace vod::test {
namespace {

// Header names are stored lower-cased so that lookups such as "content-length" ignore the case the
// server used.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Skips the first line (the status or request line) and any line without a colon. It strips a
// trailing CR and leading spaces from the value, and a repeated name keeps its last value;
// "Content-Length:  12" is stored as "content-length" → "12".
std::map<std::string, std::string> Headers(const std::string& head) {
  std::map<std::string, std::string> out;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ')
      ++v;
    out[Lower(line.substr(0, colon))] = line.substr(v);
  }
  return out;
}

} // namespace

RtspClient::RtspClient(uint16_t port) {
  fd_ = test::ConnectToLoopback(port);
  if (fd_ < 0)
    return;
  // With the timeout, a silent server makes recv fail, so Fill returns false and ReadItem yields
  // kEnd instead of blocking forever.
  timeval tv{20, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

RtspClient::~RtspClient() {
  if (fd_ >= 0)
    close(fd_);
}

// False when the peer closed (0), or on an error or timeout (negative); only bytes actually
// received are appended.
bool RtspClient::Fill() {
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  if (n <= 0)
    return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

RtspItem RtspClient::ReadItem() {
  RtspItem item;
  for (;;) {
    // A frame needs its 4 header bytes before the length is known; length bytes 0x01 0x2C give
    // 300, so the whole frame needs 304 buffered bytes.
    if (!buffer_.empty() && buffer_[0] == '$' && buffer_.size() >= 4) {
      const size_t n = static_cast<uint8_t>(buffer_[2]) << 8 | static_cast<uint8_t>(buffer_[3]);
      if (buffer_.size() >= 4 + n) {
        item.kind = RtspItem::kFrame;
        item.channel = static_cast<uint8_t>(buffer_[1]);
        item.payload.assign(buffer_.begin() + 4, buffer_.begin() + 4 + n);
        buffer_.erase(0, 4 + n);
        return item;
      }
    } else if (!buffer_.empty() && buffer_[0] != '$') {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = buffer_.substr(0, end);
        const auto headers = Headers(head);
        auto it = headers.find("content-length");
        const size_t length = it != headers.end() ? std::stoul(it->second) : 0;
        if (buffer_.size() >= end + 4 + length) {
          item.kind = RtspItem::kText;
          item.head = head;
          item.body = buffer_.substr(end + 4, length);
          buffer_.erase(0, end + 4 + length);
          return item;
        }
      }
    }
    // When nothing whole is buffered and Fill fails, a default item (kEnd) is returned and the
    // partial bytes stay buffered.
    if (!Fill())
      return RtspItem{};
  }
}

// kept_ is drained oldest first, so parked items come out in the order they arrived.
RtspItem RtspClient::Next() {
  if (!kept_.empty()) {
    RtspItem item = std::move(kept_.front());
    kept_.erase(kept_.begin());
    return item;
  }
  return ReadItem();
}

RtspReply RtspClient::Request(const std::string& method, const std::string& uri,
                              const std::vector<std::string>& headers) {
  // cseq_ is pre-incremented, so the first request on a client carries CSeq 1.
  std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                     "\r\nUser-Agent: vodtest\r\n";
  for (const std::string& h : headers)
    text += h + "\r\n";
  text += "\r\n";
  send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  for (;;) {
    RtspItem item = ReadItem();
    if (item.kind == RtspItem::kEnd)
      return RtspReply{};
    // Only a head that starts "RTSP/1.0 " counts as the reply; the status is read from offset 9,
    // so "RTSP/1.0 454 ..." gives 454. Server requests and frames met first are parked in order.
    if (item.kind == RtspItem::kText && item.head.rfind("RTSP/1.0 ", 0) == 0) {
      RtspReply reply;
      reply.status = std::atoi(item.head.c_str() + 9);
      reply.headers = Headers(item.head);
      reply.body = item.body;
      return reply;
    }
    kept_.push_back(std::move(item));
  }
}

bool RtspClient::Describe(const std::string& uri, std::string* sdp) {
  if (Request("OPTIONS", uri).status != 200)
    return false;
  RtspReply d = Request("DESCRIBE", uri, {"Accept: application/sdp"});
  if (d.status != 200)
    return false;
  *sdp = d.body;
  std::istringstream in(d.body);
  std::string line;
  int channel = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // Session-level "a=control:*" lines are skipped; each other control gets an interleaved
    // channel pair 0-1, 2-3 and so on, with a fixed "Session: 2" header.
    if (line.rfind("a=control:", 0) != 0 || line == "a=control:*")
      continue;
    const std::string control = line.substr(10);
    const std::string transport =
        "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
        std::to_string(channel + 1);
    channel += 2;
    if (Request("SETUP", uri + "/" + control, {transport, "Session: 2"}).status != 200)
      return false;
  }
  // Succeeds only if at least one SETUP was sent; *sdp is already filled even when a later step
  // fails.
  return channel > 0;
}

} // namespace vod::test
