// Incremental parser of what a player sends on an RTSP connection: requests,
// interleaved "$" frames (skipped: the player's own data is not used) and
// responses to our requests (their status line and headers are logged and
// skipped).
//
// The owner feeds whatever it has buffered and drops the bytes the parser
// says it consumed; an unfinished line, frame or body stays with the owner
// until more bytes arrive.
//
// Limits: a complete line longer than kMaxLineLength is taken as the text
// "#LINE_TOO_LONG#" (so it never becomes a header); an unfinished line that
// grows past kMaxPendingLine, a header block of more than kMaxHeaderLines
// lines, or a Content-length past kMaxBodyLength stops the parser for good
// with an error, after which the owner closes the connection. Nothing else
// stops it: malformed start and header lines are dropped.
//
// Not thread-safe: one parser belongs to one connection on one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/rtsp/rtspmsg.h"

namespace vod {

class CRtspParser {
public:
  static constexpr size_t kMaxLineLength = 20480;
  static constexpr size_t kMaxPendingLine = 65536;
  static constexpr size_t kMaxHeaderLines = 100;
  static constexpr size_t kMaxBodyLength = 1048576;
  static constexpr std::string_view kLineTooLong = "#LINE_TOO_LONG#";

  enum class Error { kNone, kLineTooLong, kTooManyHeaders, kBodyTooLarge };

  class Handler {
  public:
    virtual ~Handler() = default;
    // A complete request; the record is destroyed right after the call.
    virtual void OnRtspRequest(CRtspRequest* request) = 0;
  };

  // `handler` is not owned and outlives the parser.
  explicit CRtspParser(Handler* handler) : handler_(handler) {}
  CRtspParser(const CRtspParser&) = delete;
  CRtspParser& operator=(const CRtspParser&) = delete;

  // Parses from the start of `data` for as long as whole items are there and
  // returns how many bytes were consumed. After an error nothing more is
  // consumed.
  size_t Process(const uint8_t* data, size_t size);

  Error error() const { return error_; }
  bool failed() const { return error_ != Error::kNone; }

private:
  enum class State { kStart, kFrame, kStartLine, kResponseHeaders, kHeaders, kBody };

  // One step; false when it needs more bytes (or the parser stopped).
  bool Step(const uint8_t* data, size_t size, size_t* used);
  // The next line (without "\n") from data[*used]; false while unfinished.
  bool NextLine(const uint8_t* data, size_t size, size_t* used, std::string_view* line);
  void HandleStartLine(std::string_view line);
  void HandleHeaderLine(std::string_view line);
  void HeadersDone();
  void Complete();
  bool CountHeaderLine();
  void Fail(Error error);

  Handler* handler_;
  State state_ = State::kStart;
  Error error_ = Error::kNone;
  std::unique_ptr<CRtspRequest> request_;
  size_t frame_length_ = 0;
  size_t body_length_ = 0;
  size_t header_lines_ = 0;
};

// True for "RTSP/d.d ddd x..." (a response's status line).
bool IsRtspStatusLine(std::string_view line);
// Splits "METHOD URI RTSP/d.d" into method and URI; false for another shape.
bool ParseRtspRequestLine(std::string_view line, std::string_view* method, std::string_view* uri);

} // namespace vod
