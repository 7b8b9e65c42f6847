// A web server's redirect Location as the origin client follows it: what is
// taken must be a usable host, a port from 1 to 65535 and a path from "/",
// and must put back together into the text it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/http/redirectlocation.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<vod::RedirectLocation> target = vod::RedirectLocation::Parse(text);
  if (!target)
    return 0;
  Check(!target->host.empty() && target->port != 0);
  for (char c : target->host)
    Check(c != '@' && c != ':' && c != '/' && c > ' ' && c < 0x7F);
  Check(!target->path.empty() && target->path[0] == '/');
  Check(target->host_port == target->host ||
        target->host_port.compare(0, target->host.size() + 1, target->host + ":") == 0);
  const std::string rebuilt = "http://" + target->host_port +
                              (text.size() > 7 + target->host_port.size() ? target->path : "");
  Check(rebuilt == text);
  return 0;
}
