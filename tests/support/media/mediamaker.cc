/*
 * Builds ffmpeg command lines for synthetic test media and runs them. Make assembles argv in the
 * order ffmpeg needs: global flags, then lavfi inputs (a video source unless the kind is audio
 * only, plus a sine tone), then the -t duration, then per-kind codec and container options, and
 * the output path last. Loop remuxes an existing file several times in a row with streams copied.
 * Both return an empty path on failure and store ffmpeg's stderr, or a fixed message when stderr
 * was empty, in last_error_.
 */
#include "tests/support/media/mediamaker.h"

#include <vector>

#include "tests/support/media/subprocess.h"

namespace vod::test {
namespace {

std::vector<std::string> VideoInput(const MediaOptions& o) {
  const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
  const std::string rate = ":rate=" + std::to_string(o.fps);
  // With tiny, a flat gray frame replaces the moving test pattern and compresses far smaller.
  return {"-f", "lavfi", "-i",
          o.tiny ? "color=c=gray:size=" + size + rate : "testsrc=size=" + size + rate};
}

std::vector<std::string> AudioInput(const MediaOptions& o) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(o.sample_rate)};
}

std::vector<std::string> Aac(const MediaOptions& o) {
  // With tiny, audio is mono at 8 kbit/s.
  if (o.tiny)
    return {"-c:a", "aac", "-ac", "1", "-b:a", "8k"};
  return {"-c:a", "aac", "-b:a", "64k"};
}

std::vector<std::string> H264(const MediaOptions& o) {
  // -g and -keyint_min get the same gop, so keyframes fall exactly every gop frames; for example,
  // gop 25 at 25 fps gives one keyframe per second.
  std::vector<std::string> a = {"-c:v",        "libx264",
                                "-preset",     "veryfast",
                                "-pix_fmt",    "yuv420p",
                                "-g",          std::to_string(o.gop),
                                "-keyint_min", std::to_string(o.gop)};
  if (!o.b_frames) {
    a.push_back("-bf");
    a.push_back("0");
  }
  if (o.tiny) {
    a.push_back("-crf");
    a.push_back("45");
  }
  if (o.video_kbps > 0) {
    // For constant bit rate, target, min and max are equal and the buffer holds half a second. For
    // example, 800 gives "800k" for each rate and "400k" for bufsize, with nal-hrd=cbr padding
    // with filler.
    const std::string rate = std::to_string(o.video_kbps) + "k";
    const std::string buffer = std::to_string(o.video_kbps / 2) + "k";
    a.insert(a.end(), {"-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", buffer,
                       "-x264-params", "nal-hrd=cbr"});
  }
  return a;
}

void Append(std::vector<std::string>* to, const std::vector<std::string>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

} // namespace

MediaMaker::MediaMaker(std::string dir) : dir_(std::move(dir)) {}

bool MediaMaker::Available() {
  return ProgramExists("ffmpeg") && ProgramExists("ffprobe");
}

std::string MediaMaker::Make(MediaKind kind, const std::string& name, const MediaOptions& options) {
  const std::string path = dir_ + "/" + name;
  std::vector<std::string> argv = {"ffmpeg",    "-nostdin", "-hide_banner",
                                   "-loglevel", "error",    "-y"};
  if (kind != MediaKind::kMovPcmAudio)
    Append(&argv, VideoInput(options));
  Append(&argv, AudioInput(options));
  // std::to_string of the double writes six decimals, so 4 becomes "4.000000".
  Append(&argv, {"-t", std::to_string(options.seconds)});
  switch (kind) {
  case MediaKind::kMp4MoovFirst:
  case MediaKind::kMp4MoovLast:
    Append(&argv, H264(options));
    Append(&argv, Aac(options));
    // +faststart makes ffmpeg move moov before mdat; without it moov is written after the media.
    if (kind == MediaKind::kMp4MoovFirst)
      Append(&argv, {"-movflags", "+faststart"});
    Append(&argv, {"-f", "mp4"});
    break;
  case MediaKind::kMovPcm:
    Append(&argv, H264(options));
    Append(&argv, {"-c:a", "pcm_s16le", "-movflags", "+faststart", "-f", "mov"});
    break;
  case MediaKind::kMovPcmAudio:
    Append(&argv, {"-c:a", "pcm_s16le", "-movflags", "+faststart", "-f", "mov"});
    break;
  case MediaKind::kFlvKeyframes:
    Append(&argv, {"-c:v", "flv1", "-g", std::to_string(options.gop), "-c:a", "libmp3lame", "-ar",
                   "44100", "-flvflags", "add_keyframe_index", "-f", "flv"});
    break;
  }
  argv.push_back(path);
  const SubprocessResult r = RunSubprocess(argv);
  if (!r.ok()) {
    last_error_ = r.err.empty() ? "ffmpeg could not be run" : r.err;
    return {};
  }
  return path;
}

std::string MediaMaker::Loop(const std::string& source, int times, const std::string& name,
                             bool moov_first) {
  const std::string path = dir_ + "/" + name;
  // -stream_loop counts extra repetitions, so times 3 becomes 2 and the source plays three times.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                   "error",  "-y",       "-stream_loop", std::to_string(times - 1),
                                   "-i",     source,     "-c",           "copy"};
  if (moov_first)
    Append(&argv, {"-movflags", "+faststart"});
  Append(&argv, {"-f", "mp4", path});
  // This call allows up to ten minutes, because looped outputs can be long.
  const SubprocessResult r = RunSubprocess(argv, std::chrono::minutes(10));
  if (!r.ok()) {
    last_error_ = r.err.empty() ? "ffmpeg could not be run" : r.err;
    return {};
  }
  return path;
}

} // namespace vod::test
