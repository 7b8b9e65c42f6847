// A test RTSP player: a blocking loopback socket that sends requests and
// reads back, in order, the server's messages (responses and requests) and
// interleaved "$" frames. Reads give up after a while so that a missing
// answer fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace vod::test {

class RtspPlayer {
public:
  // One item read from the server: a message's text (head and body) or a
  // frame's bytes (from "$" on).
  struct Item {
    bool frame = false;
    std::string bytes;
    uint8_t channel() const { return frame ? static_cast<uint8_t>(bytes[1]) : 0; }
  };

  explicit RtspPlayer(uint16_t port, int timeout_s = 10) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_s, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RtspPlayer() { Close(); }
  RtspPlayer(const RtspPlayer&) = delete;
  RtspPlayer& operator=(const RtspPlayer&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      done += static_cast<size_t>(n);
    }
  }
  // Sends "METHOD uri RTSP/1.0", CSeq and `headers` (each ending "\r\n").
  void Request(const std::string& method, const std::string& uri, int cseq,
               const std::string& headers = "") {
    Send(method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers +
         "\r\n");
  }
  // The next item; false when the connection ended or the read timed out.
  bool Next(Item* item) {
    for (;;) {
      if (TakeItem(item))
        return true;
      if (!Recv())
        return false;
    }
  }
  // The next message, skipping (and keeping) frames; "" when none came.
  std::string NextMessage() {
    Item item;
    while (Next(&item)) {
      if (!item.frame)
        return item.bytes;
      frames.push_back(item.bytes);
    }
    return "";
  }
  // Reads until the server ends the connection or the read times out; the
  // result says whether it ended.
  bool ReadToEnd(std::vector<Item>* items = nullptr) {
    Item item;
    while (Next(&item)) {
      if (items != nullptr)
        items->push_back(item);
    }
    return last_recv_ == 0 || (last_recv_ < 0 && last_errno_ == ECONNRESET);
  }
  void Close() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

  // Frames skipped by NextMessage.
  std::vector<std::string> frames;

  // The status code of a response text; 0 for anything else.
  static int Status(const std::string& message) {
    std::smatch m;
    if (std::regex_search(message, m, std::regex("^RTSP/1\\.0 (\\d+) ")))
      return std::stoi(m[1]);
    return 0;
  }
  // The value of header `name` in a message text; "" when absent.
  static std::string Header(const std::string& message, const std::string& name) {
    std::smatch m;
    if (std::regex_search(message, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n")))
      return m[1];
    return "";
  }

private:
  bool TakeItem(Item* item) {
    if (in_.size() >= 4 && in_[0] == '$') {
      const size_t length = 4 + (static_cast<uint8_t>(in_[2]) << 8 | static_cast<uint8_t>(in_[3]));
      if (in_.size() < length)
        return false;
      *item = {true, in_.substr(0, length)};
      in_.erase(0, length);
      return true;
    }
    if (in_.empty() || in_[0] == '$')
      return false;
    const size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos)
      return false;
    std::smatch m;
    const std::string head = in_.substr(0, end + 2);
    size_t length = 0;
    if (std::regex_search(head, m, std::regex("\r\nContent-[Ll]ength: (\\d+)\r\n")))
      length = std::stoul(m[1]);
    if (in_.size() < end + 4 + length)
      return false;
    *item = {false, in_.substr(0, end + 4 + length)};
    in_.erase(0, end + 4 + length);
    return true;
  }
  bool Recv() {
    char buf[65536];
    last_recv_ = recv(fd_, buf, sizeof(buf), 0);
    last_errno_ = errno;
    if (last_recv_ <= 0)
      return false;
    in_.append(buf, static_cast<size_t>(last_recv_));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
  ssize_t last_recv_ = 0;
  int last_errno_ = 0;
};

} // namespace vod::test
