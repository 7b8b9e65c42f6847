#include "servers/schedule/scheduleconfig.h"

#include <fstream>
#include <sstream>

#include "servers/common/endpointarg.h"

namespace vod::servers {
namespace {

bool ParseAddress(const std::string& word, SocketAddress* out) {
  auto a = ParseEndpointArg(word);
  // Port 0 and the any address are refused, so ":7800", which the command line accepts, is an
  // error here.
  if (!a || a->ip() == 0 || a->port() == 0)
    return false;
  *out = *a;
  return true;
}

} // namespace

bool ScheduleConfig::Parse(const std::string& text, std::string* error) {
  std::map<uint32_t, ScheduleEntry> channels;
  std::optional<ScheduleEntry> fallback;
  std::istringstream in(text);
  std::string line;
  // number counts every line, blank and comment lines included, so an error names the line as an
  // editor shows it.
  for (int number = 1; std::getline(in, line); ++number) {
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    // Length is checked before the comment is cut off, so an overlong comment line also fails.
    if (line.size() > kMaxLineBytes)
      return fail("longer than " + std::to_string(kMaxLineBytes) + " bytes");
    if (const size_t hash = line.find('#'); hash != std::string::npos)
      line.resize(hash);
    std::istringstream words(line);
    std::string channel, tracker, word;
    if (!(words >> channel))
      continue; // blank or comment
    ScheduleEntry entry;
    if (!(words >> tracker) || !ParseAddress(tracker, &entry.tracker))
      return fail("expected a tracker a.b.c.d:port after the channel");
    while (words >> word) {
      SocketAddress cache;
      if (!ParseAddress(word, &cache))
        return fail("bad cache server \"" + word + "\"");
      // With 64 cache servers already listed, a 65th fails the whole file instead of being
      // dropped.
      if (entry.cache_servers.size() >= kMaxCacheServers)
        return fail("more than " + std::to_string(kMaxCacheServers) + " cache servers");
      entry.cache_servers.push_back(cache);
    }
    if (channel == "*") {
      // A later "*" line replaces an earlier one, like any repeated channel.
      fallback = entry;
      continue;
    }
    // Ids run from 0 to 4294967295; "-1" or "4294967296" fails the file.
    const auto id = ParseNumberArg(channel, 0, 0xFFFFFFFFll);
    if (!id)
      return fail("bad channel id \"" + channel + "\"");
    channels[static_cast<uint32_t>(*id)] = entry;
  }
  channels_ = std::move(channels);
  default_ = std::move(fallback);
  return true;
}

bool ScheduleConfig::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!Parse(text.str(), error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

const ScheduleEntry* ScheduleConfig::Find(uint32_t channel_id) const {
  auto it = channels_.find(channel_id);
  if (it != channels_.end())
    return &it->second;
  // A listed channel always wins over the fallback; with no "*" line, unknown channels find
  // nothing.
  return default_ ? &*default_ : nullptr;
}

} // namespace vod::servers
