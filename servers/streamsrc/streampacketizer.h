// Turns a media file (H.264 video and/or AAC audio, in any container
// libavformat reads) into what a stream source serves: one chunk of ready
// interleaved RTP packets per second, and the meta chunk with the index
// (keyframe flag per second), the SDP, the preroll and second 0's packets.
//
// Payloads and the SDP come from libavformat's RTP muxer (H.264 as RFC 6184,
// AAC as RFC 3640). Video is stream 0 on interleave channel 4 with control
// "video", audio stream 1 on channel 2 with control "audio": the channels the
// engine's RTSP session answers SETUP with. RTP timestamps start at 0.
//
// A value built once per file; not thread-safe while building, read-only
// after (the server shares it between connections).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vod::servers {

class StreamPacketizer {
public:
  // Largest RTP packet the muxer makes.
  static constexpr int kMaxRtpPacket = 1400;
  static constexpr uint8_t kVideoChannel = 4;
  static constexpr uint8_t kAudioChannel = 2;

  // Reads and packetizes all of `path`. Null with *error when the file
  // cannot be read or has neither an H.264 nor an AAC stream.
  static std::unique_ptr<StreamPacketizer> Build(const std::string& path, std::string* error);

  // Seconds of stream = the chunk count of the meta chunk.
  uint32_t chunk_count() const { return static_cast<uint32_t>(seconds_.size()); }
  // The "Return Meta" body.
  const std::vector<uint8_t>& meta_body() const { return meta_body_; }
  // The second chunk of second n (1 <= n < chunk_count()); empty otherwise.
  const std::vector<uint8_t>& second(uint32_t n) const;
  const std::string& sdp() const { return sdp_; }

private:
  friend class PacketizerRun;

  StreamPacketizer() = default;

  std::vector<std::vector<uint8_t>> seconds_;
  std::vector<uint8_t> meta_body_;
  std::string sdp_;
};

} // namespace vod::servers
