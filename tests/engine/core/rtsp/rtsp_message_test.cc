// RTSP records, the composer and the incremental parser, fed the way a
// connection feeds it: whole, and a byte at a time with the unconsumed rest
// kept buffered.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/rtsp/rtspmsg.h"
#include "engine/core/rtsp/rtspparser.h"

namespace vod {
namespace {

// A copy of what one request carried, taken inside the callback, so the checks can run after
// parsing without keeping the request the parser passed in.
struct Seen {
  int method;
  std::string uri;
  std::vector<CRtspMessage::Header> headers;
  std::string body;
};

// Records every request the parser delivers, in delivery order, so each case can compare the
// sequence of methods and CSeq values.
class Collector : public CRtspParser::Handler {
public:
  void OnRtspRequest(CRtspRequest* r) override {
    seen.push_back({r->method(), r->GetUri(), r->headers(), r->body()});
  }
  std::vector<Seen> seen;
};

// Feeds `wire` in pieces of `step` bytes (0: whole) into a buffer the parser
// consumes from, as CRtspServer does. Returns what is left unconsumed.
std::string Feed(CRtspParser* parser, const std::string& wire, size_t step) {
  // Holds the bytes fed so far but not yet consumed; each round appends the next piece and offers
  // the whole buffer again, so an unfinished line or frame is retried once more bytes arrive.
  std::string buffer;
  size_t at = 0;
  do {
    // With step 0 the first round takes everything; otherwise pieces are `step` long and the last
    // one shorter, e.g. a 10-byte wire with step 7 goes in as 7 then 3 bytes.
    const size_t n = step == 0 ? wire.size() : std::min(step, wire.size() - at);
    buffer.append(wire, at, n);
    at += n;
    const size_t used =
        parser->Process(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
    // Only the consumed prefix is dropped; whatever Process left is kept for the next round, as a
    // connection would.
    buffer.erase(0, used);
  } while (at < wire.size() && !parser->failed());
  return buffer;
}

// Builds an interleaved frame: '$', the channel, the length as two big-endian bytes, then the
// payload; Frame(0, 300) starts "$", 0x00, 0x01, 0x2C.
std::string Frame(uint8_t channel, size_t length) {
  std::string f = "$";
  f.push_back(static_cast<char>(channel));
  f.push_back(static_cast<char>(length >> 8));
  f.push_back(static_cast<char>(length & 0xFF));
  f.append(length, 'R'); // looks like a request line if mis-framed
  return f;
}

// Each case must give the same requests and leftover whether fed whole, a byte at a time or in
// 7-byte pieces that split CRLFs and headers mid-way.
TEST(RtspParser, WireCasesWholeAndByteByByte) {
  const std::string options = "OPTIONS rtsp://127.0.0.1:29168/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string long_header = "X-Long: " + std::string(30000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string wire;
    std::vector<int> methods;       // the requests seen, in order
    std::vector<std::string> cseqs; // their CSeq
    size_t left;                    // bytes left unconsumed
  };
  // In the held-back case only "abc" of the 5 announced body bytes arrived, so nothing is
  // delivered and those 3 stay unconsumed; the partial frame keeps all 50 bytes because its header
  // announces 100.
  const Case cases[] = {
      {"options", options, {kRtspOptions}, {"1"}, 0},
      {"lower-case name, blanks around value",
       "PLAY u RTSP/1.0\r\ncseq:    7   \r\n\r\n",
       {kRtspPlay},
       {"7"},
       0},
      {"two frames of different lengths then a request",
       Frame(0, 300) + Frame(2, 5) + options,
       {kRtspOptions},
       {"1"},
       0},
      {"unknown method maps to 0", "USER x RTSP/1.0\r\nCSeq: 2\r\n\r\n", {kRtspNone}, {"2"}, 0},
      {"malformed start lines dropped, request after them handled",
       "garbage\r\nDESCRIBE  u RTSP/1.0\r\nSETUP u HTTP/1.1\r\n" + options,
       {kRtspOptions},
       {"1"},
       0},
      {"status line and its headers skipped",
       "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 2\r\n\r\n" + options,
       {kRtspOptions},
       {"1"},
       0},
      {"30000-character header line gives no header",
       "PAUSE u RTSP/1.0\r\n" + long_header + "CSeq: 3\r\n\r\n",
       {kRtspPause},
       {"3"},
       0},
      {"lines without usable colon skipped",
       "TEARDOWN u RTSP/1.0\r\nA:x\r\nnocolon\r\n folded: 1\r\nCSeq: 4\r\nEmpty:\r\n\r\n",
       {kRtspTeardown},
       {"4"},
       0},
      {"body held back until complete",
       "SET_PARAMETER u RTSP/1.0\r\nCSeq: 5\r\nContent-length: 5\r\n\r\nabc",
       {},
       {},
       3},
      {"body not a number counts as 0",
       "SET_PARAMETER u RTSP/1.0\r\nCSeq: 6\r\nContent-Length: x1\r\n\r\n",
       {kRtspSetParameter},
       {"6"},
       0},
      {"partial frame stays buffered", Frame(1, 100).substr(0, 50), {}, {}, 50},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      Collector collector;
      CRtspParser parser(&collector);
      const std::string left = Feed(&parser, c.wire, step);
      EXPECT_FALSE(parser.failed()) << c.name;
      EXPECT_EQ(left.size(), c.left) << c.name << " step " << step;
      ASSERT_EQ(collector.seen.size(), c.methods.size()) << c.name << " step " << step;
      for (size_t i = 0; i < c.methods.size(); ++i) {
        EXPECT_EQ(collector.seen[i].method, c.methods[i]) << c.name;
        Seen& s = collector.seen[i];
        // Headers are loaded into a fresh request so lookups go through GetHeader/HasHeader, which
        // match names regardless of case; that is how the "cseq" case yields "7".
        CRtspRequest r;
        for (auto& [name, value] : s.headers)
          r.SetHeader(name, value);
        EXPECT_EQ(r.GetHeader("CSeq"), c.cseqs[i]) << c.name;
        // X-Long, Empty and folded occur only in some cases; for the others these checks hold
        // trivially.
        EXPECT_FALSE(r.HasHeader("X-Long")) << c.name;
        EXPECT_FALSE(r.HasHeader("Empty")) << c.name;
        EXPECT_FALSE(r.HasHeader("folded")) << c.name;
        EXPECT_FALSE(r.HasHeader("A")) << c.name; // colon at position 1
      }
    }
  }
}

// The body is exactly the 5 announced bytes after the blank line; the frame and GET_PARAMETER
// after it are parsed on their own, and a request without Content-length gets an empty body.
TEST(RtspParser, BodyCompletesOnceItsBytesArrive) {
  Collector collector;
  CRtspParser parser(&collector);
  const std::string wire = "SET_PARAMETER u RTSP/1.0\r\nContent-length: 5\r\n\r\nhello" +
                           Frame(0, 4) + "GET_PARAMETER u RTSP/1.0\r\nCSeq: 8\r\n\r\n";
  EXPECT_EQ(Feed(&parser, wire, 1), "");
  ASSERT_EQ(collector.seen.size(), 2u);
  EXPECT_EQ(collector.seen[0].body, "hello");
  EXPECT_EQ(collector.seen[1].method, kRtspGetParameter);
  EXPECT_EQ(collector.seen[1].body, "");
}

// Past a limit the parser stops for good (the connection is then closed); at
// the limit it goes on.
TEST(RtspParser, LimitsStopTheParser) {
  // Exactly kMaxHeaderLines header lines, i.e. at the cap; any further line, even one without a
  // colon, crosses it.
  std::string many = "OPTIONS u RTSP/1.0\r\n";
  for (size_t i = 0; i < CRtspParser::kMaxHeaderLines; ++i)
    many += "H" + std::to_string(i) + ": v\r\n";
  // Announced body lengths exactly at the cap and one past it.
  const std::string body_at = std::to_string(CRtspParser::kMaxBodyLength);
  const std::string body_past = std::to_string(CRtspParser::kMaxBodyLength + 1);
  struct Case {
    const char* name;
    std::string wire;
    bool fails;
    CRtspParser::Error error;
  };
  const Case cases[] = {
      {"header lines at the cap", many + "\r\n", false, CRtspParser::Error::kNone},
      {"one header line past the cap", many + "X: 1\r\n\r\n", true,
       CRtspParser::Error::kTooManyHeaders},
      {"skipped lines count too", many + "nocolon\r\n\r\n", true,
       CRtspParser::Error::kTooManyHeaders},
      {"body length at the cap",
       "SET_PARAMETER u RTSP/1.0\r\nContent-length: " + body_at + "\r\n\r\n", false,
       CRtspParser::Error::kNone},
      {"body length past the cap",
       "SET_PARAMETER u RTSP/1.0\r\nContent-length: " + body_past + "\r\n\r\n", true,
       CRtspParser::Error::kBodyTooLarge},
      {"huge body length",
       "SET_PARAMETER u RTSP/1.0\r\nContent-length: 99999999999999999999999\r\n\r\n", true,
       CRtspParser::Error::kBodyTooLarge},
      {"unfinished line at the cap", std::string(CRtspParser::kMaxPendingLine, 'a'), false,
       CRtspParser::Error::kNone},
      {"unfinished line past the cap", std::string(CRtspParser::kMaxPendingLine + 1, 'a'), true,
       CRtspParser::Error::kLineTooLong},
      {"unfinished header past the cap",
       "OPTIONS u RTSP/1.0\r\nX: " + std::string(CRtspParser::kMaxPendingLine, 'a'), true,
       CRtspParser::Error::kLineTooLong},
  };
  for (const Case& c : cases) {
    Collector collector;
    CRtspParser parser(&collector);
    // Fed whole, so the limit is hit in a single Process call.
    Feed(&parser, c.wire, 0);
    EXPECT_EQ(parser.failed(), c.fails) << c.name;
    EXPECT_EQ(parser.error(), c.error) << c.name;
    // Once failed, the parser consumes nothing more, so even a well-formed request is neither
    // consumed nor delivered.
    if (c.fails) {
      const std::string more = "OPTIONS u RTSP/1.0\r\n\r\n";
      EXPECT_EQ(parser.Process(reinterpret_cast<const uint8_t*>(more.data()), more.size()), 0u)
          << c.name;
      // The failing case itself delivered no request either.
      EXPECT_TRUE(collector.seen.empty()) << c.name;
    }
  }
}

// Names map to 1 to 11 in alphabetical order; matching is case-sensitive, so "play", unknown names
// and the empty string all give 0.
TEST(RtspMessage, TablesAndHeaders) {
  struct MethodCase {
    const char* name;
    int index;
  };
  const MethodCase methods[] = {
      {"ANNOUNCE", 1},       {"DESCRIBE", 2},  {"GET_PARAMETER", 3},
      {"OPTIONS", 4},        {"PAUSE", 5},     {"PLAY", 6},
      {"RECORD", 7},         {"REDIRECT", 8},  {"SETUP", 9},
      {"SET_PARAMETER", 10}, {"TEARDOWN", 11}, {"USER", 0},
      {"play", 0},           {"-NONE-", 0},    {"", 0},
  };
  for (const MethodCase& m : methods) {
    CRtspRequest r;
    r.SetMethod(m.name);
    EXPECT_EQ(r.method(), m.index) << m.name;
    // The name round trip is only checked for known methods.
    if (m.index != 0) {
      EXPECT_EQ(r.GetMethod(), m.name);
    }
  }
  // Codes missing from the reason table, such as 299, give "Unknown".
  EXPECT_EQ(RtspStatusReason(455), "Method Not Valid in This State");
  EXPECT_EQ(RtspStatusReason(457), "Invalid Range");
  EXPECT_EQ(RtspStatusReason(299), "Unknown");
  EXPECT_EQ(RtspStatusReason(551), "Option not supported");

  // SetHeader replaces an existing header whatever the case of its name, keeping the first
  // spelling and position, and rejects empty names and values carrying CR LF, so two headers
  // remain.
  CRtspMessage m;
  EXPECT_TRUE(m.SetHeader("CSeq", "1"));
  EXPECT_TRUE(m.SetHeader("Session", "2"));
  EXPECT_TRUE(m.SetHeader("cseq", "3")); // replaced in place
  EXPECT_FALSE(m.SetHeader("X", "a\r\nInjected: 1"));
  EXPECT_FALSE(m.SetHeader("", "a"));
  ASSERT_EQ(m.header_count(), 2u);
  EXPECT_EQ(m.header(0).first, "CSeq");
  EXPECT_EQ(m.header(0).second, "3");
  // Lookup ignores case; an absent header gives an empty string.
  EXPECT_EQ(m.GetHeader("SESSION"), "2");
  EXPECT_EQ(m.GetHeader("Missing"), "");
}

// Compose writes the status line, headers in insertion order, a blank line, then the body;
// Content-length is set here by hand to match the 3-byte body.
TEST(RtspMessage, Compose) {
  CRtspResponse response;
  response.SetStatus(299);
  response.SetHeader("CSeq", "4");
  response.SetHeader("Content-length", "3");
  response.SetBody("v=0");
  EXPECT_EQ(response.Compose(), "RTSP/1.0 299 Unknown\r\nCSeq: 4\r\nContent-length: 3\r\n\r\nv=0");
  // The trace starts with the direction tag, leaves out the blank line and ends the body with
  // CRLF.
  EXPECT_EQ(response.Trace(),
            "S-->C\r\nRTSP/1.0 299 Unknown\r\nCSeq: 4\r\nContent-length: 3\r\nv=0\r\n");
  // A reason with a line break is not used; the table reason for 454 takes its place.
  response.SetStatus(454, "Gone\r\nX: y"); // a reason cannot carry a line break
  EXPECT_EQ(response.reason(), "Session Not Found");

  CRtspRequest request;
  request.SetMethod("SET_PARAMETER");
  ASSERT_TRUE(request.SetUri("127.0.0.1/a.wmv"));
  // A URI containing a space is rejected and the earlier URI stays.
  EXPECT_FALSE(request.SetUri("a b"));
  request.SetHeader("CSeq", "1");
  request.SetBody("EOF: true\r\n");
  EXPECT_EQ(request.Compose(),
            "SET_PARAMETER 127.0.0.1/a.wmv RTSP/1.0\r\nCSeq: 1\r\n\r\nEOF: true\r\n");
  // The request trace writes "RTSP 1.0" and "CSeq:1" without the usual separators and leaves out
  // the body.
  EXPECT_EQ(request.Trace("S-->C"),
            "S-->C\r\nSET_PARAMETER 127.0.0.1/a.wmv RTSP 1.0\r\nCSeq:1\r\n");
}

} // namespace
} // namespace vod
