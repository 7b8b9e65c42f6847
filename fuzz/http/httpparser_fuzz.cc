// Feeds arbitrary bytes to CHttpParser the way a connection does: in pieces of
// varying size, keeping unconsumed bytes buffered. Checks that the buffered
// rest stays bounded, that completion is reported at most once, and that a
// request or response that parsed completely parses again, unchanged, from
// the text the record writes.
//
// Input: byte 0 chooses request or response and seeds the piece sizes; the
// rest is the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/http/httpparser.h"
#include "engine/core/http/httprequest.h"
#include "engine/core/http/httpresponse.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::CHttpMessage;
using vod::CHttpParser;
using vod::HeaderMode;

using vod::fuzz::Check;

class Owner : public CHttpParser::Handler {
public:
  explicit Owner(CHttpMessage* message) : message_(message) {}
  bool OnParseLeader(std::string_view line) override { return message_->ParseLeader(line); }
  bool OnParseHeader(std::string_view name, std::string_view value) override {
    return message_->SetHeader(name, value, HeaderMode::kAuto);
  }
  bool OnHeadersComplete() override {
    headers_done = true;
    return true;
  }
  bool OnParseData(const char* data, size_t size) override {
    body_bytes += size;
    Check(data != nullptr || size == 0);
    return true;
  }
  void OnParseComplete(bool error) override {
    ++completions;
    failed = error;
  }

  bool headers_done = false;
  size_t body_bytes = 0;
  int completions = 0;
  bool failed = false;

private:
  CHttpMessage* message_;
};

enum class Outcome { kFailed, kHeaders, kComplete };

// Runs the wire through a parser for `message`: complete without error, at
// least through the headers, or neither.
Outcome ParseWire(const std::string& wire, uint32_t seed, CHttpMessage* message) {
  Owner owner(message);
  CHttpParser parser(&owner);
  std::string buffer;
  size_t at = 0;
  while (at < wire.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % 4096;
    buffer.append(wire, at, piece);
    at += piece;
    const size_t used = parser.Process(buffer.data(), buffer.size());
    Check(used <= buffer.size());
    buffer.erase(0, used);
    // A parser that still waits for a line holds less than one line.
    if (owner.completions == 0)
      Check(buffer.size() <= CHttpParser::kMaxLineLength);
  }
  parser.ConnectionClosed();
  Check(owner.completions <= 1);
  if (owner.completions == 1 && !owner.failed)
    return Outcome::kComplete;
  // Past the headers only the body can fail (a written record has none).
  return owner.headers_done ? Outcome::kHeaders : Outcome::kFailed;
}

template <typename Message> void RoundTrip(const std::string& wire, uint32_t seed) {
  Message first;
  if (ParseWire(wire, seed, &first) != Outcome::kComplete)
    return;
  // The written form has no body, so only its leader and headers must pass.
  // Repeated framing headers are joined by "," on receipt and would then be
  // refused by the second parse, so they stay out of the comparison.
  first.RemoveHeader("Content-Length");
  first.RemoveHeader("Transfer-Encoding");
  Message second;
  Check(ParseWire(first.ToWireText(), seed, &second) != Outcome::kFailed);
  Check(second.ToWireText() == first.ToWireText());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const uint32_t seed = data[0];
  const std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  if (seed & 1)
    RoundTrip<vod::CHttpResponse>(wire, seed);
  else
    RoundTrip<vod::CHttpRequest>(wire, seed);
  return 0;
}
