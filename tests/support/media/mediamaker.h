// Makes small test media with ffmpeg in a folder the test owns: H.264/AAC
// MP4 with "moov" first or last, H.264 with a constant-sample-size PCM track
// (QuickTime container), PCM audio alone, FLV with an onMetaData keyframe
// index, and long files made by looping a short one (MediaOptions::tiny keeps
// a two-hour lecture small on disk).
//
//   TempDir dir;
//   MediaMaker maker(dir.path());
//   if (!MediaMaker::Available()) GTEST_SKIP() << "ffmpeg missing";
//   const std::string mp4 = maker.Make(MediaKind::kMp4MoovFirst, "a.mp4");
#pragma once

#include <string>

namespace vod::test {

enum class MediaKind {
  kMp4MoovFirst, // H.264 + AAC, "moov" before "mdat"
  kMp4MoovLast,  // H.264 + AAC, "moov" after "mdat"
  kMovPcm,       // H.264 + PCM s16le (constant sample size), "moov" first
  kFlvKeyframes, // FLV (H.263 + MP3) with a keyframe index in onMetaData
  kMovPcmAudio,  // PCM s16le only (constant sample size, no video), "moov" first
};

struct MediaOptions {
  double seconds = 4;
  int width = 160;
  int height = 120;
  int fps = 25;
  int gop = 25; // frames between keyframes
  int sample_rate = 44100;
  bool b_frames = true; // H.264 with B-frames (gives "ctts")
  // A still picture and a quiet mono tone at the lowest rates: an hour costs
  // about ten megabytes on disk, yet has every sample (and table entry) of a
  // real lecture of that length.
  bool tiny = false;
  // Video at this constant bit rate (kbit/s; filler where the picture needs
  // less), as a lecture of that rate weighs; 0: the encoder's choice.
  int video_kbps = 0;
};

class MediaMaker {
public:
  // Files are written into `dir`, which must exist.
  explicit MediaMaker(std::string dir);

  // True when ffmpeg and ffprobe can be run.
  static bool Available();

  // Writes `name` into the folder and returns its path; empty on failure, with
  // ffmpeg's messages in last_error(). Blocks while ffmpeg runs.
  std::string Make(MediaKind kind, const std::string& name, const MediaOptions& options = {});

  // Writes `name` as `source` played `times` times in a row, streams copied
  // (no re-encoding), "moov" first (or after the media with `moov_first`
  // false). Empty on failure.
  std::string Loop(const std::string& source, int times, const std::string& name,
                   bool moov_first = true);

  const std::string& dir() const { return dir_; }
  const std::string& last_error() const { return last_error_; }

private:
  std::string dir_;
  std::string last_error_;
};

} // namespace vod::test
