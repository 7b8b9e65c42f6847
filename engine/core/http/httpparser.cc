/*
 * Runs a state machine over the owner's buffered bytes. Process repeats Step until it needs more
 * input. Each step takes either one complete line (for the leader, header, chunk-size, chunk-end
 * or trailer state) or a body piece (in the data state). Header lines set the framing before the
 * handler sees them, and HeadersDone chooses chunked, sized or until-close data. Fail and Finish
 * both move to kDone and report to the handler, after which Process consumes nothing.
 */
#include "engine/core/http/httpparser.h"

#include <algorithm>
#include <cstring>

#include "engine/core/http/httptables.h"

namespace vod {
namespace {

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsHttpSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsHttpSpace(text.front()))
    text.remove_prefix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

CHttpParser::CHttpParser(Handler* handler) : CHttpParser(handler, Limits()) {}

CHttpParser::CHttpParser(Handler* handler, Limits limits) : handler_(handler), limits_(limits) {}

void CHttpParser::Reset() {
  state_ = State::kLeader;
  error_ = Error::kNone;
  started_ = false;
  chunked_ = false;
  body_length_ = -1;
  remaining_ = 0;
  block_bytes_ = 0;
  block_fields_ = 0;
}

size_t CHttpParser::Process(const char* data, size_t size) {
  // started_ marks that a message has begun, so a close between messages is not taken as
  // truncation.
  if (size > 0)
    started_ = true;
  size_t consumed = 0;
  while (!stopped()) {
    size_t used = 0;
    // Step returns false only when it needs more bytes. A step that stops the parser still returns
    // true, and the loop ends on stopped().
    if (!Step(data + consumed, size - consumed, &used))
      break;
    consumed += used;
  }
  return consumed;
}

void CHttpParser::ConnectionClosed() {
  if (stopped() || !started_)
    return;
  // Only an unframed body (remaining_ of -1) is complete at close. A chunked or Content-Length
  // body cut short is truncated, and so is a close during the leader or headers.
  if (state_ == State::kData && !chunked_ && remaining_ < 0)
    Finish();
  else
    Fail(Error::kTruncated);
}

bool CHttpParser::Step(const char* data, size_t size, size_t* used) {
  if (state_ == State::kData)
    return StepData(data, size, used);
  std::string_view line;
  if (!NextLine(data, size, used, &line))
    return false;
  if (!stopped())
    HandleLine(line);
  return true;
}

bool CHttpParser::StepData(const char* data, size_t size, size_t* used) {
  // This is reached when a sized body or a chunk piece is used up, including a Content-Length of
  // 0. A chunk piece then expects its empty line, and a sized body completes; the step consumes
  // nothing.
  if (remaining_ == 0) {
    if (chunked_)
      state_ = State::kChunkTerm;
    else
      Finish();
    return true;
  }
  if (size == 0)
    return false;
  // A negative remainder means the body runs until the connection closes.
  const size_t piece =
      remaining_ < 0 ? size : static_cast<size_t>(std::min<int64_t>(remaining_, size));
  *used = piece;
  // Until-close bodies keep remaining_ at -1. With 100 remaining and 40 bytes given, the piece is
  // 40 and 60 remain.
  if (remaining_ > 0)
    remaining_ -= static_cast<int64_t>(piece);
  if (!handler_->OnParseData(data, piece))
    Fail(Error::kHandlerRefused);
  return true;
}

bool CHttpParser::NextLine(const char* data, size_t size, size_t* used, std::string_view* line) {
  // Searching limit + 1 bytes finds a line of exactly the limit; for example, 8192 characters
  // followed by a newline at offset 8192 are accepted.
  const size_t window = std::min(size, limits_.max_line_length + 1);
  const void* newline = window > 0 ? std::memchr(data, '\n', window) : nullptr;
  if (newline == nullptr) {
    // Without a line end inside the limit the line can only grow past it.
    if (size > limits_.max_line_length) {
      // *used stays 0, so Process consumes nothing more and then ends on stopped().
      Fail(Error::kLineTooLong);
      return true;
    }
    return false;
  }
  const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - data);
  *used = length + 1;
  *line = TrimRight(std::string_view(data, length));
  // Lines of the header and trailer blocks count against the block limits; a
  // hit stops the parser before the line is handled.
  if (state_ == State::kLeader || state_ == State::kHeaders || state_ == State::kTrailers)
    CountBlockLine(length + 1, state_ != State::kLeader && !line->empty());
  return true;
}

void CHttpParser::CountBlockLine(size_t bytes, bool is_field) {
  block_bytes_ += bytes;
  if (is_field)
    ++block_fields_;
  // Bytes are tested first, so a line that breaks both limits reports kHeaderBlockTooLarge.
  if (block_bytes_ > limits_.max_header_block_size)
    Fail(Error::kHeaderBlockTooLarge);
  else if (block_fields_ > limits_.max_header_count)
    Fail(Error::kTooManyHeaders);
}

void CHttpParser::HandleLine(std::string_view line) {
  switch (state_) {
  case State::kLeader:
    if (!handler_->OnParseLeader(line)) {
      Fail(Error::kBadLeader);
      return;
    }
    state_ = State::kHeaders;
    return;
  case State::kHeaders:
    HandleHeader(line);
    return;
  case State::kChunkSize:
    HandleChunkSize(line);
    return;
  case State::kChunkTerm:
    // Exactly one empty line must follow each chunk's data before the next size line.
    if (!line.empty()) {
      Fail(Error::kBadChunkTerm);
      return;
    }
    state_ = State::kChunkSize;
    return;
  case State::kTrailers:
    // Trailer lines count against the limits but are not passed to the handler; the empty line
    // completes the message.
    if (line.empty())
      Finish();
    return;
  case State::kData:
  case State::kDone:
    return;
  }
}

void CHttpParser::HandleHeader(std::string_view line) {
  if (line.empty()) {
    HeadersDone();
    return;
  }
  HandleHeaderLine(line);
}

void CHttpParser::HandleHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    Fail(Error::kBadHeaderLine);
    return;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimLeft(line.substr(colon + 1));
  // The framing headers are read here; a later Content-Length replaces an earlier one.
  if (EqualsIgnoreCase(name, HttpHeaderName(kHttpContentLength))) {
    size_t pos = 0;
    uint64_t length = 0;
    // pos must reach the end of the value, so any characters left after the digits fail.
    if (!ScanDecimal(value, &pos, kMaxContentLength, &length) || pos != value.size()) {
      Fail(Error::kBadContentLength);
      return;
    }
    body_length_ = static_cast<int64_t>(length);
  } else if (EqualsIgnoreCase(name, HttpHeaderName(kHttpTransferEncoding))) {
    // Only a single coding is accepted, so a list such as "gzip, chunked" is refused.
    if (EqualsIgnoreCase(value, "chunked")) {
      chunked_ = true;
    } else if (EqualsIgnoreCase(value, "identity")) {
      chunked_ = false;
    } else {
      Fail(Error::kBadTransferEncoding);
      return;
    }
  }
  // The handler also sees the framing headers, once they have passed the checks above.
  if (!handler_->OnParseHeader(name, value))
    Fail(Error::kHandlerRefused);
}

void CHttpParser::HeadersDone() {
  if (!handler_->OnHeadersComplete()) {
    Fail(Error::kHandlerRefused);
    return;
  }
  // Chunked framing wins when Content-Length was also sent.
  if (chunked_) {
    state_ = State::kChunkSize;
    return;
  }
  state_ = State::kData;
  // body_length_ is read after OnHeadersComplete, so a length the handler set there takes effect;
  // -1 means the body runs until close.
  remaining_ = body_length_ < 0 ? -1 : body_length_;
}

void CHttpParser::HandleChunkSize(std::string_view line) {
  if (line.empty()) {
    Fail(Error::kBadChunkSize);
    return;
  }
  int64_t size = 0;
  for (char c : line) {
    const int digit = HexValue(c);
    // The bound is tested before multiplying, so the size never passes kMaxChunkSize; eight f
    // digits exceed 0x7FFFFFFF and fail. Any chunk extension after ';' fails as a non-hex
    // character.
    if (digit < 0 || size > (kMaxChunkSize - digit) / 16) {
      Fail(Error::kBadChunkSize);
      return;
    }
    size = size * 16 + digit;
  }
  if (size == 0) {
    state_ = State::kTrailers;
    // The trailer block starts with fresh counts, separate from the header block's.
    block_bytes_ = 0;
    block_fields_ = 0;
    return;
  }
  remaining_ = size;
  state_ = State::kData;
}

void CHttpParser::Fail(Error error) {
  error_ = error;
  state_ = State::kDone;
  handler_->OnParseComplete(true);
}

void CHttpParser::Finish() {
  state_ = State::kDone;
  handler_->OnParseComplete(false);
}

} // namespace vod
