// What the real player tools say about a media file: ffprobe's view of its
// streams and ffmpeg's verdict on decoding it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vod::test {

struct ProbedStream {
  std::string codec_type; // "video", "audio", ...
  std::string codec_name;
  double start_time = 0;
  double duration = -1; // seconds; -1 when ffprobe gives none
  int64_t packets = -1; // packets demuxed (= samples of an MP4 track)
};

struct ProbeResult {
  bool ok = false; // ffprobe accepted the file
  double duration = -1;
  std::vector<ProbedStream> streams;
  std::string error; // ffprobe's messages when it failed

  // The first stream of a type, or null.
  const ProbedStream* Stream(const std::string& codec_type) const;
};

class MediaProbe {
public:
  // Runs ffprobe on `path` (blocking).
  static ProbeResult Probe(const std::string& path);

  // Decodes every stream with `ffmpeg -f null -`. True when ffmpeg exits with
  // success; its messages (errors only) go to *log when given.
  static bool Decodes(const std::string& path, std::string* log = nullptr);

  // Decodes the first audio stream to raw signed 16-bit little-endian PCM.
  static bool DecodeAudioPcm(const std::string& path, std::string* pcm);
};

} // namespace vod::test
