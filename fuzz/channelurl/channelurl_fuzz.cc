// Channel URL texts as players send them: percent-decoded, then cut into
// fields, then turned back into URLs. Name lookups are answered locally so
// that fuzzing never touches the network. Also checks that percent coding
// round-trips every byte string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/channelurl/channelurl.h"
#include "engine/core/channelurl/urlcoding.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

// Names of even length "resolve" to two addresses, the others fail.
bool FakeLookup(const std::string& host, std::vector<uint32_t>* ips) {
  if (host.size() % 2 != 0)
    return false;
  ips->push_back(0xC0000201u);
  ips->push_back(static_cast<uint32_t>(host.size()));
  return true;
}

void Exercise(const std::string& text) {
  vod::CChannelURL url;
  if (!url.Parse(text))
    return;
  Check(!url.path().empty() && !url.origin_host().empty());
  Check(url.path().front() != '/' && url.path().find('\\') == std::string::npos);
  const std::string http = url.GetUrl("http");
  Check(http.rfind("http://", 0) == 0);
  (void)url.GetUrl("rtsp");
  (void)url.GetHostPort("http");
  (void)url.GetP2PHost();
  // Parsing again into the same object must give the same fields.
  vod::CChannelURL copy = url;
  Check(copy.Parse(text));
  Check(copy.GetUrl("http") == http && copy.schedule_mode() == url.schedule_mode());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    vod::CChannelURL::SetNameLookupForTesting(FakeLookup);
    return true;
  }();
  (void)installed;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = vod::UrlDecode(input);
  Check(decoded.size() <= input.size());
  Check(vod::UrlDecode(vod::UrlEncode(input)) == input);
  Exercise(decoded);
  Exercise(input);
  return 0;
}
