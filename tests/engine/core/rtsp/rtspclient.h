// A blocking RTSP player for the end-to-end tests: requests over one TCP
// connection, interleaved frames and server requests read as they come.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vod::test {

struct RtspReply {
  int status = 0;                             // 0: no reply (the connection ended)
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

// One thing the server sent: a reply, a request of its own, or a frame.
struct RtspItem {
  enum Kind { kEnd, kText, kFrame } kind = kEnd;
  std::string head; // kText: the whole head
  std::string body;
  uint8_t channel = 0;          // kFrame
  std::vector<uint8_t> payload; // kFrame: the RTP packet
};

class RtspClient {
public:
  // Connects to 127.0.0.1:port; reads time out after 20 s.
  explicit RtspClient(uint16_t port);
  ~RtspClient();
  RtspClient(const RtspClient&) = delete;
  RtspClient& operator=(const RtspClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends a request and reads up to its reply; frames and server requests
  // met on the way are kept for Next().
  RtspReply Request(const std::string& method, const std::string& uri,
                    const std::vector<std::string>& headers = {});
  // OPTIONS, DESCRIBE, and one SETUP per "a=control:" of the SDP (the
  // control appended to `uri` + "/"). False when any answer is not 200.
  bool Describe(const std::string& uri, std::string* sdp);
  // The next item: what was kept first, then from the socket.
  RtspItem Next();

private:
  RtspItem ReadItem();
  bool Fill();

  int fd_ = -1;
  int cseq_ = 0;
  std::string buffer_;
  std::vector<RtspItem> kept_;
};

// RTP fields of a frame's payload.
inline uint16_t RtpSeq(const std::vector<uint8_t>& p) {
  return p.size() >= 4 ? static_cast<uint16_t>(p[2] << 8 | p[3]) : 0;
}
inline uint32_t RtpTime(const std::vector<uint8_t>& p) {
  return p.size() >= 8 ? (uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7])
                       : 0;
}

} // namespace vod::test
