// Incremental, line-based HTTP/1.x message parser shared by the local server
// (requests from players) and the origin client (responses from web servers).
//
// The owner feeds whatever bytes it has buffered; the parser hands complete
// lines and body pieces to the owner's Handler and says how many bytes it
// consumed; a partial line stays with the owner until more bytes arrive.
// Bodies are framed by Content-Length, by the chunked transfer coding (with
// trailers), or run until the connection closes (body length -1).
//
// Limits: every line (leader, header, chunk size, trailer) and the header block
// are bounded by Limits, so a peer that never ends a line or sends headers
// without end is refused instead of growing the owner's buffer. A limit hit,
// a protocol error or a handler error stops the parser for good; completion
// (with or without error) is reported exactly once.
//
// Not thread-safe: one parser belongs to one connection on one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vod {

class CHttpParser {
public:
  // The longest line, without its "\n", that is accepted (nginx's default
  // large header buffer).
  static constexpr size_t kMaxLineLength = 8192;
  // Most header (or trailer) lines in one message.
  static constexpr size_t kMaxHeaderCount = 100;
  // Most bytes of the leader, header lines and their line ends together, and
  // likewise of the trailer block.
  static constexpr size_t kMaxHeaderBlockSize = 65536;
  // Largest Content-Length: any non-negative 64-bit signed value, so that the
  // headers of files past 2 GiB on an origin still parse.
  static constexpr int64_t kMaxContentLength = 0x7FFFFFFFFFFFFFFF;
  // Largest size of one piece in the chunked coding.
  static constexpr int64_t kMaxChunkSize = 0x7FFFFFFF;

  struct Limits {
    size_t max_line_length = kMaxLineLength;
    size_t max_header_count = kMaxHeaderCount;
    size_t max_header_block_size = kMaxHeaderBlockSize;
  };

  // What went wrong, for logs and tests.
  enum class Error {
    kNone,
    kBadLeader,        // the owner refused the first line
    kBadHeaderLine,    // a header line without ":"
    kBadContentLength, // not a decimal in 0..kMaxContentLength
    kBadTransferEncoding,
    kBadChunkSize,
    kBadChunkTerm,   // a chunk's data not followed by an empty line
    kHandlerRefused, // the owner refused a header, the headers or data
    kLineTooLong,
    kTooManyHeaders,
    kHeaderBlockTooLarge,
    kTruncated, // the connection closed in the middle of a message
  };

  // The owner's side. Every call happens inside Process (or ConnectionClosed)
  // on the owner's thread; a handler must not destroy the parser.
  class Handler {
  public:
    virtual ~Handler() = default;
    // The first line, trailing white space removed. False = protocol error.
    virtual bool OnParseLeader(std::string_view line) = 0;
    // One header line split at its first ":", blanks after the colon skipped.
    virtual bool OnParseHeader(std::string_view name, std::string_view value) = 0;
    // The empty line after the headers. The owner may change the body length
    // here (for example a server turns "until close" into 0).
    virtual bool OnHeadersComplete() = 0;
    // A piece of body bytes.
    virtual bool OnParseData(const char* data, size_t size) = 0;
    // The message is complete (`error` false) or the parser stopped (`error`).
    virtual void OnParseComplete(bool error) = 0;
  };

  // `handler` is not owned and must outlive the parser.
  explicit CHttpParser(Handler* handler);
  CHttpParser(Handler* handler, Limits limits);
  CHttpParser(const CHttpParser&) = delete;
  CHttpParser& operator=(const CHttpParser&) = delete;

  // Parses from the start of `data` and returns how many bytes were consumed.
  // Nothing is consumed once the parser has completed or stopped, so bytes
  // after a message stay with the owner.
  size_t Process(const char* data, size_t size);
  // The connection has closed: a body that runs until close completes
  // normally; a message cut short completes with kTruncated. Nothing happens
  // before the first byte of a message or after completion.
  void ConnectionClosed();
  // Back to the start, ready for a new message.
  void Reset();

  bool complete() const { return state_ == State::kDone; }
  Error error() const { return error_; }

  // -1 while no Content-Length was seen (the body then runs until close).
  int64_t body_length() const { return body_length_; }
  void set_body_length(int64_t length) { body_length_ = length; }
  bool chunked() const { return chunked_; }

private:
  enum class State { kLeader, kHeaders, kChunkSize, kData, kChunkTerm, kTrailers, kDone };

  // One step in the current state; false when no further progress can be
  // made with the bytes given.
  bool Step(const char* data, size_t size, size_t* used);
  bool StepData(const char* data, size_t size, size_t* used);
  // Finds the next complete line; false while it is partial. A line or block
  // past its limit stops the parser (true is returned and stopped() holds).
  bool NextLine(const char* data, size_t size, size_t* used, std::string_view* line);
  void HandleLine(std::string_view line);
  void HandleHeader(std::string_view line);
  void HandleHeaderLine(std::string_view line);
  void HandleChunkSize(std::string_view line);
  void HeadersDone();
  // Counts one line of a header or trailer block against the limits.
  void CountBlockLine(size_t bytes, bool is_field);
  void Fail(Error error);
  void Finish();
  bool stopped() const { return state_ == State::kDone; }

  Handler* handler_;
  Limits limits_;
  State state_ = State::kLeader;
  Error error_ = Error::kNone;
  bool started_ = false;
  bool chunked_ = false;
  int64_t body_length_ = -1;
  int64_t remaining_ = 0; // of the current piece, or of the body
  size_t block_bytes_ = 0;
  size_t block_fields_ = 0;
};

} // namespace vod
