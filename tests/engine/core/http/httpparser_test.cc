/*
 * Tests an incremental HTTP/1.x message parser by feeding wire text in pieces of many sizes and
 * recording each handler callback as one line of text. Recorder implements the handler interface.
 * ParseAll connects a Recorder to a parser, feeds the wire through Feed, may report a closed
 * connection, and gathers the events, body, unconsumed bytes, error and completion count. The
 * parser reports only through callbacks and the count of bytes it consumed, so the caller has to
 * keep unconsumed bytes and pass them again with what comes next. The cases cover Content-Length,
 * chunked and until-close bodies, truncation, protocol errors, handler refusals, size limits and
 * Reset.
 */
#include "engine/core/http/httpparser.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace vod {
namespace {

using Error = CHttpParser::Error;

// Records every callback as one text line; can refuse on demand.
class Recorder : public CHttpParser::Handler {
public:
  // Returning accept_leader lets a test make the parser fail with kBadLeader; HandlerRefusals then
  // sees only the leader and "C:error", so no header is reported after a refusal.
  bool OnParseLeader(std::string_view line) override {
    events.push_back("L:" + std::string(line));
    return accept_leader;
  }
  bool OnParseHeader(std::string_view name, std::string_view value) override {
    events.push_back("H:" + std::string(name) + "=" + std::string(value));
    return true;
  }
  // The override is applied here because this is the last callback before the body is read; with
  // 0, completion follows inside the same Process call. When an override is set, `parser` must be
  // assigned before any headers finish.
  bool OnHeadersComplete() override {
    events.push_back("E");
    if (body_length_override)
      parser->set_body_length(*body_length_override);
    return true;
  }
  // Body bytes are appended rather than logged as events, so piece sizes and chunk boundaries
  // leave no trace: "hello" fed one byte at a time gives the same body as "hello" fed whole.
  bool OnParseData(const char* data, size_t size) override {
    body.append(data, size);
    return accept_data;
  }
  // Counting calls lets tests check that the end is reported exactly once, whether it comes from
  // success, an error or a close.
  void OnParseComplete(bool error) override {
    events.push_back(error ? "C:error" : "C:ok");
    ++completions;
  }

  CHttpParser* parser = nullptr;
  bool accept_leader = true;
  bool accept_data = true;
  std::optional<int64_t> body_length_override;
  std::vector<std::string> events;
  std::string body;
  int completions = 0;
};

// Plays the owner's part: buffer what arrives in pieces of `piece` bytes, feed
// the whole buffer, drop what was consumed. Returns the unconsumed rest.
std::string Feed(CHttpParser* parser, const std::string& wire, size_t piece) {
  std::string buffer;
  // For a 10-byte wire and pieces of 3, this appends 3, 3, 3 and 1 bytes. Each Process call sees
  // the whole buffer, including bytes an earlier call left unconsumed, so a line split across
  // pieces is seen whole once its end arrives.
  for (size_t at = 0; at < wire.size(); at += piece) {
    buffer.append(wire, at, piece);
    const size_t used = parser->Process(buffer.data(), buffer.size());
    EXPECT_LE(used, buffer.size());
    // Only the consumed prefix is dropped. Once the message is complete Process consumes nothing,
    // so any later bytes pile up here and become the returned rest.
    buffer.erase(0, used);
  }
  return buffer;
}

struct Parsed {
  std::vector<std::string> events;
  std::string body;
  std::string rest;
  Error error;
  int completions;
};

// close_after calls ConnectionClosed after the last piece; that is what ends an until-close body
// and what turns an unfinished message into kTruncated.
Parsed ParseAll(const std::string& wire, size_t piece, bool close_after = false,
                CHttpParser::Limits limits = CHttpParser::Limits()) {
  Recorder recorder;
  CHttpParser parser(&recorder, limits);
  // The recorder needs the parser so that OnHeadersComplete can call set_body_length.
  recorder.parser = &parser;
  Parsed p;
  p.rest = Feed(&parser, wire, piece);
  if (close_after)
    parser.ConnectionClosed();
  p.events = recorder.events;
  p.body = recorder.body;
  p.error = parser.error();
  p.completions = recorder.completions;
  return p;
}

// The pieces range from one byte to more than any wire used here. 100000 means a single Process
// call for the whole message, while the small sizes split lines, CRLFs and chunk sizes at every
// offset.
const size_t kPieces[] = {1, 2, 3, 7, 64, 100000};

TEST(HttpParserTest, ContentLengthBodyInAnyPieces) {
  const std::string wire = "HTTP/1.1 200 OK\r\n"
                           "Content-Length: 5\r\n"
                           "X-Pad:   \tspaced value \t \r\n"
                           "\r\n"
                           "hello"
                           "NEXT";
  // The X-Pad value is expected with its leading and trailing spaces and tabs trimmed, but not its
  // inner space.
  for (size_t piece : kPieces) {
    const Parsed p = ParseAll(wire, piece);
    EXPECT_EQ(p.events, (std::vector<std::string>{"L:HTTP/1.1 200 OK", "H:Content-Length=5",
                                                  "H:X-Pad=spaced value", "E", "C:ok"}))
        << piece;
    EXPECT_EQ(p.body, "hello") << piece;
    // Bytes after the message are never consumed.
    EXPECT_EQ(p.rest.substr(p.rest.size() >= 4 ? p.rest.size() - 4 : 0), "NEXT") << piece;
    EXPECT_EQ(p.completions, 1);
  }
}

// "A " is a chunk size with a trailing space; hex A is 10, the length of ", chunked!". The trailer
// after the zero chunk is consumed but not reported as a header event.
TEST(HttpParserTest, ChunkedBodyWithTrailers) {
  const std::string wire = "HTTP/1.1 200 OK\r\n"
                           "Transfer-Encoding: chunked\r\n"
                           "\r\n"
                           "5\r\nhello\r\n"
                           "A \r\n, chunked!\r\n"
                           "0\r\n"
                           "X-Trailer: ignored\r\n"
                           "\r\n";
  for (size_t piece : kPieces) {
    const Parsed p = ParseAll(wire, piece);
    EXPECT_EQ(p.events, (std::vector<std::string>{"L:HTTP/1.1 200 OK",
                                                  "H:Transfer-Encoding=chunked", "E", "C:ok"}))
        << piece;
    EXPECT_EQ(p.body, "hello, chunked!") << piece;
    EXPECT_TRUE(p.rest.empty());
  }
}

// An HTTP/1.0 response with no length runs until ConnectionClosed, so "C:ok" can only come from
// the close.
TEST(HttpParserTest, BodyUntilClose) {
  const std::string wire = "HTTP/1.0 200 OK\r\n\r\nall of it";
  for (size_t piece : kPieces) {
    const Parsed p = ParseAll(wire, piece, /*close_after=*/true);
    EXPECT_EQ(p.body, "all of it");
    EXPECT_EQ(p.events.back(), "C:ok");
    EXPECT_EQ(p.completions, 1);
  }
}

TEST(HttpParserTest, OwnerSetsBodyLengthAtHeadersComplete) {
  // A server turns "until close" into an empty body and completes at once.
  Recorder recorder;
  recorder.body_length_override = 0;
  CHttpParser parser(&recorder);
  recorder.parser = &parser;
  const std::string wire = "GET / HTTP/1.1\r\nHost: x\r\n\r\nleft";
  // The parser stops right after the empty line, leaving "left" (4 bytes) unconsumed.
  EXPECT_EQ(parser.Process(wire.data(), wire.size()), wire.size() - 4);
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(recorder.events.back(), "C:ok");
}

// The connection closes in the headers, inside a Content-Length body that is 5 of 10 bytes, and
// inside a chunk. Each case still gives exactly one completion.
TEST(HttpParserTest, ClosedInTheMiddleIsTruncated) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
  };
  for (const auto& wire : cases) {
    const Parsed p = ParseAll(wire, 3, /*close_after=*/true);
    EXPECT_EQ(p.error, Error::kTruncated) << wire;
    EXPECT_EQ(p.completions, 1) << wire;
  }
  // Nothing received at all: no completion.
  EXPECT_EQ(ParseAll("", 1, true).completions, 0);
}

// Each bad wire is followed by a valid request. A single error completion shows that parsing stops
// at the first error and does not go on to the next message. 9223372036854775808 is one past the
// largest int64_t. 80000000 is 2^31 while 7fffffff passes below, so chunk sizes are held to 31
// bits. Chunk extensions such as ";ext=1" are refused.
TEST(HttpParserTest, ProtocolErrorsStopOnce) {
  struct Case {
    std::string wire;
    Error error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n", Error::kBadHeaderLine},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", Error::kBadContentLength},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", Error::kBadContentLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Error::kBadContentLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", Error::kBadContentLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", Error::kBadContentLength},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", Error::kBadTransferEncoding},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", Error::kBadTransferEncoding},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", Error::kBadChunkSize},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\n", Error::kBadChunkSize},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", Error::kBadChunkSize},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", Error::kBadChunkSize},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", Error::kBadChunkTerm},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{100000}}) {
      const Parsed p = ParseAll(c.wire + "GET / HTTP/1.1\r\n\r\n", piece, true);
      EXPECT_EQ(p.error, c.error) << c.wire;
      EXPECT_EQ(p.completions, 1) << c.wire;
      EXPECT_EQ(p.events.back(), "C:error") << c.wire;
    }
  }
}

// 9223372036854775807 is the largest int64_t and must read back unchanged through body_length.
TEST(HttpParserTest, LargestValuesAccepted) {
  // A 5 GiB file's headers, and the largest length there is.
  for (const char* value : {"5368709120", "9223372036854775807"}) {
    Recorder recorder;
    CHttpParser parser(&recorder);
    const std::string wire =
        std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + value + "\r\n\r\nsome";
    parser.Process(wire.data(), wire.size());
    EXPECT_EQ(parser.error(), Error::kNone) << value;
    EXPECT_EQ(std::to_string(parser.body_length()), value);
    EXPECT_EQ(recorder.body, "some");
  }
  const Parsed chunk =
      ParseAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n7fffffff\r\nab", 5);
  EXPECT_EQ(chunk.error, Error::kNone);
  EXPECT_EQ(chunk.body, "ab");
}

TEST(HttpParserTest, HandlerRefusals) {
  Recorder leader;
  leader.accept_leader = false;
  CHttpParser p1(&leader);
  const std::string bad = "BREW /pot HTCPCP/1.0\r\nHost: x\r\n\r\n";
  p1.Process(bad.data(), bad.size());
  EXPECT_EQ(p1.error(), Error::kBadLeader);
  EXPECT_EQ(leader.events, (std::vector<std::string>{"L:BREW /pot HTCPCP/1.0", "C:error"}));

  Recorder data;
  data.accept_data = false;
  CHttpParser p2(&data);
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  p2.Process(post.data(), post.size());
  EXPECT_EQ(p2.error(), Error::kHandlerRefused);
  EXPECT_EQ(data.completions, 1);
}

// The returned line is value_length + 5 bytes: "X: " plus the value plus CRLF.
std::string Header(size_t value_length) {
  return "X: " + std::string(value_length, 'v') + "\r\n";
}

TEST(HttpParserTest, LineLengthLimit) {
  const size_t max = CHttpParser::kMaxLineLength;
  // "X: " + value + "\r" is the line before "\n".
  const std::string at_limit = Header(max - 4);
  // This is one byte more than at_limit, so the line before "\n" is kMaxLineLength + 1 bytes.
  const std::string past_limit = Header(max - 3);
  for (size_t piece : {size_t{1000}, size_t{100000}}) {
    EXPECT_EQ(ParseAll("GET / HTTP/1.1\r\n" + at_limit + "\r\n", piece).error, Error::kNone);
    EXPECT_EQ(ParseAll("GET / HTTP/1.1\r\n" + past_limit + "\r\n", piece).error,
              Error::kLineTooLong);
  }
  // A line that never ends is refused as soon as it passes the limit, so the
  // owner's buffer stays bounded.
  Recorder recorder;
  CHttpParser parser(&recorder);
  const std::string endless(max, 'a');
  // A line of exactly kMaxLineLength bytes without an end could still be valid, so nothing is
  // consumed and nothing completes. The next byte passes the limit and fails at once.
  EXPECT_EQ(parser.Process(endless.data(), endless.size()), 0u);
  EXPECT_EQ(recorder.completions, 0);
  const std::string one_more = endless + "a";
  parser.Process(one_more.data(), one_more.size());
  EXPECT_EQ(parser.error(), Error::kLineTooLong);
  EXPECT_EQ(recorder.completions, 1);
}

TEST(HttpParserTest, HeaderCountLimit) {
  auto request = [](size_t headers) {
    std::string wire = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i < headers; ++i)
      wire += "H" + std::to_string(i) + ": v\r\n";
    return wire + "\r\n";
  };
  // Exactly kMaxHeaderCount headers pass; one more fails.
  EXPECT_EQ(ParseAll(request(CHttpParser::kMaxHeaderCount), 64).error, Error::kNone);
  EXPECT_EQ(ParseAll(request(CHttpParser::kMaxHeaderCount + 1), 64).error, Error::kTooManyHeaders);
  // Trailers have their own block with the same limits.
  std::string trailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  // This adds kMaxHeaderCount + 1 trailer lines, one past the limit.
  for (size_t i = 0; i <= CHttpParser::kMaxHeaderCount; ++i)
    trailers += "T: v\r\n";
  EXPECT_EQ(ParseAll(trailers + "\r\n", 64).error, Error::kTooManyHeaders);
}

TEST(HttpParserTest, HeaderBlockSizeLimit) {
  // Leader, headers and the empty line together; a small limit keeps the
  // arithmetic plain: 16 + 9 * 4 + 2 = 54 bytes.
  const std::string leader = "GET / HTTP/1.1\r\n"; // 16
  const std::string header = "Hh: vvv\r\n";        // 9
  std::string wire = leader;
  for (int i = 0; i < 4; ++i)
    wire += header;
  wire += "\r\n";
  ASSERT_EQ(wire.size(), 54u);
  CHttpParser::Limits limits;
  limits.max_header_block_size = 54;
  // The limit is inclusive: a 54-byte block passes at 54 and fails at 53, and the final empty line
  // counts toward it.
  EXPECT_EQ(ParseAll(wire, 5, false, limits).error, Error::kNone);
  limits.max_header_block_size = 53;
  EXPECT_EQ(ParseAll(wire, 5, false, limits).error, Error::kHeaderBlockTooLarge);

  // With the default limits: lines under the line limit that add up past it.
  std::string big = leader;
  const std::string line = Header(1000);
  // Each line is 1005 bytes. A line is added only while the final CRLF still fits. The padding
  // then leaves room for 2 bytes of final CRLF and 5 bytes of "Y: " plus CRLF, so the block hits
  // the limit exactly.
  while (big.size() + line.size() + 2 <= CHttpParser::kMaxHeaderBlockSize)
    big += line;
  const std::string padding(CHttpParser::kMaxHeaderBlockSize - big.size() - 2 - 5, 'p');
  big += "Y: " + padding + "\r\n";
  ASSERT_EQ(big.size() + 2, CHttpParser::kMaxHeaderBlockSize);
  EXPECT_EQ(ParseAll(big + "\r\n", 4096).error, Error::kNone);
  // "Z\r\n" adds 3 bytes, which takes the block past the limit.
  EXPECT_EQ(ParseAll(big + "Z\r\n\r\n", 4096).error, Error::kHeaderBlockTooLarge);
}

TEST(HttpParserTest, ResetStartsANewMessage) {
  Recorder recorder;
  CHttpParser parser(&recorder);
  const std::string first = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(parser.Process(first.data(), first.size()), first.size());
  EXPECT_TRUE(parser.complete());
  // Once a message is complete, Process consumes nothing until Reset.
  EXPECT_EQ(parser.Process(first.data(), first.size()), 0u);
  parser.Reset();
  // Reset brings body_length back to -1, the value when no length is known. The same bytes then
  // parse as a new message, which is the second completion.
  EXPECT_EQ(parser.body_length(), -1);
  EXPECT_EQ(parser.Process(first.data(), first.size()), first.size());
  EXPECT_EQ(recorder.completions, 2);
}

} // namespace
} // namespace vod
