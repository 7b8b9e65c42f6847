// Feeds arbitrary bytes to CRtspParser the way a player connection does: in
// pieces of varying size, keeping unconsumed bytes buffered. Checks that the
// buffered rest stays bounded, that nothing is consumed after a limit stopped
// the parser, and that every request it hands on parses again, unchanged,
// from the text the composer writes.
//
// Input: byte 0 seeds the piece sizes; the rest is the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/rtsp/rtspparser.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::CRtspParser;
using vod::CRtspRequest;

using vod::fuzz::Check;

struct Seen {
  int method;
  std::string uri;
  std::vector<vod::CRtspMessage::Header> headers;
  std::string body;
  std::string wire;
};

class Owner : public CRtspParser::Handler {
public:
  void OnRtspRequest(CRtspRequest* r) override {
    seen.push_back({r->method(), r->GetUri(), r->headers(), r->body(), r->Compose()});
  }
  std::vector<Seen> seen;
};

// The most a parser may leave buffered: an unfinished line, frame or body.
constexpr size_t kMostBuffered = CRtspParser::kMaxPendingLine + CRtspParser::kMaxBodyLength + 65539;

void ParseWire(const std::string& wire, uint32_t seed, Owner* owner) {
  CRtspParser parser(owner);
  std::string buffer;
  size_t at = 0;
  while (at < wire.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % 4096;
    buffer.append(wire, at, piece);
    at += piece;
    const bool failed_before = parser.failed();
    const size_t used =
        parser.Process(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
    Check(used <= buffer.size());
    Check(!failed_before || used == 0);
    buffer.erase(0, used);
    Check(parser.failed() || buffer.size() <= kMostBuffered);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const uint32_t seed = data[0];
  const std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  Owner first;
  ParseWire(wire, seed, &first);
  for (const Seen& s : first.seen) {
    Owner again;
    ParseWire(s.wire, seed + 1, &again);
    Check(again.seen.size() == 1);
    const Seen& t = again.seen[0];
    Check(t.method == s.method && t.uri == s.uri && t.headers == s.headers && t.body == s.body);
  }
  return 0;
}
