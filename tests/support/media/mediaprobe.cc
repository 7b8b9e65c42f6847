/*
 * Runs ffprobe and ffmpeg as subprocesses and turns their output into plain values. Probe asks
 * ffprobe for the format duration and a few per-stream fields in its flat key=value format, with
 * packets counted by demuxing. It parses that into a map and rebuilds one ProbedStream per stream
 * index. Decodes and DecodeAudioPcm only pass on ffmpeg's exit status and captured output.
 */
#include "tests/support/media/mediaprobe.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/support/media/subprocess.h"

namespace vod::test {
namespace {

// ffprobe's "flat" output: key="value" per line.
std::map<std::string, std::string> ParseFlat(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    // The value is everything after the first '='. For example,
    // streams.stream.0.codec_type="video" maps that key to video once the quotes are stripped. A
    // repeated key keeps its last value.
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    values[line.substr(0, eq)] = value;
  }
  return values;
}

double Number(const std::map<std::string, std::string>& v, const std::string& key, double dflt) {
  const auto it = v.find(key);
  // Missing, empty or N/A values fall back to dflt; any other text goes through strtod.
  if (it == v.end() || it->second.empty() || it->second == "N/A")
    return dflt;
  return std::strtod(it->second.c_str(), nullptr);
}

} // namespace

const ProbedStream* ProbeResult::Stream(const std::string& codec_type) const {
  for (const auto& s : streams) {
    if (s.codec_type == codec_type)
      return &s;
  }
  return nullptr;
}

ProbeResult MediaProbe::Probe(const std::string& path) {
  ProbeResult result;
  const SubprocessResult r = RunSubprocess(
      {"ffprobe", "-v", "error", "-count_packets", "-show_entries",
       "format=duration:stream=codec_type,codec_name,start_time,duration,nb_read_packets", "-of",
       "flat", path});
  // This is copied before the status check, so error holds ffprobe's stderr whether or not it
  // succeeded.
  result.error = r.err;
  if (!r.ok())
    return result;
  const auto values = ParseFlat(r.out);
  result.duration = Number(values, "format.duration", -1);
  // Streams are read by index from 0 until one has no codec_type, so only a contiguous run of
  // indexes is collected.
  for (int i = 0;; ++i) {
    const std::string prefix = "streams.stream." + std::to_string(i) + ".";
    if (values.find(prefix + "codec_type") == values.end())
      break;
    ProbedStream s;
    s.codec_type = values.at(prefix + "codec_type");
    const auto name = values.find(prefix + "codec_name");
    s.codec_name = name != values.end() ? name->second : "";
    s.start_time = Number(values, prefix + "start_time", 0);
    s.duration = Number(values, prefix + "duration", -1);
    s.packets = static_cast<int64_t>(Number(values, prefix + "nb_read_packets", -1));
    result.streams.push_back(s);
  }
  result.ok = true;
  return result;
}

bool MediaProbe::Decodes(const std::string& path, std::string* log) {
  const SubprocessResult r = RunSubprocess(
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"});
  if (log != nullptr)
    *log = r.err;
  return r.ok();
}

bool MediaProbe::DecodeAudioPcm(const std::string& path, std::string* pcm) {
  const SubprocessResult r =
      RunSubprocess({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", path, "-map",
                     "0:a:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  *pcm = r.out;
  // *pcm gets ffmpeg's stdout before this check, so it is filled even when ffmpeg fails.
  return r.ok();
}

} // namespace vod::test
