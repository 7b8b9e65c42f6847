/*
 * Implements the incremental RTSP parser as a state machine: Process calls Step until a step needs
 * more bytes or the parser has failed. The first byte of each item chooses between a "$" frame,
 * skipped by its length, and a start line; a request line creates the request record, header lines
 * fill it until an empty line, and an optional Content-length body completes it and hands it to
 * the handler. Response heads are only logged. Fail clears the pending request and sets the error
 * that stops Process.
 */
#include "engine/core/rtsp/rtspparser.h"

#include <cctype>
#include <cstring>

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"

namespace vod {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Cutting CR with the blanks removes the CR that a CRLF line end leaves before the LF.
bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back()))
    text.remove_suffix(1);
  return text;
}

// A token: one or more characters that are neither blank nor control.
bool IsToken(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    // Bytes below 0x21 cover the blank and every control byte except DEL, which is checked on its
    // own.
    if (c == ' ' || static_cast<unsigned char>(c) < 0x21 || c == 0x7F)
      return false;
  }
  return true;
}

// Decimal digits only, saturating at `cap` + 1; anything else counts as 0.
size_t ParseLength(std::string_view text, size_t cap) {
  if (text.empty())
    return 0;
  size_t value = 0;
  for (char c : text) {
    if (!IsDigit(c))
      return 0;
    value = value * 10 + static_cast<size_t>(c - '0');
    // Checked after each digit, so the value cannot overflow; e.g. cap 1048576 and "2000000"
    // return 1048577 at the seventh digit.
    if (value > cap)
      return cap + 1;
  }
  return value;
}

} // namespace

// Fixed positions: "RTSP/", digit, '.', digit, blank, three digits, blank, and a non-blank at 13;
// e.g. "RTSP/1.0 200 OK" passes, "RTSP/1.0 200 " (13 bytes) is too short.
bool IsRtspStatusLine(std::string_view line) {
  if (line.size() < 14 || line.substr(0, 5) != "RTSP/")
    return false;
  return IsDigit(line[5]) && line[6] == '.' && IsDigit(line[7]) && line[8] == ' ' &&
         IsDigit(line[9]) && IsDigit(line[10]) && IsDigit(line[11]) && line[12] == ' ' &&
         line[13] != ' ';
}

bool ParseRtspRequestLine(std::string_view line, std::string_view* method, std::string_view* uri) {
  // Only the carriage return of the line end may follow the version.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  const size_t first = line.find(' ');
  if (first == std::string_view::npos)
    return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos)
    return false;
  const std::string_view m = line.substr(0, first);
  const std::string_view u = line.substr(first + 1, second - first - 1);
  const std::string_view v = line.substr(second + 1);
  if (!IsToken(m) || !IsToken(u) || v.size() != 8 || v.substr(0, 5) != "RTSP/" || !IsDigit(v[5]) ||
      v[6] != '.' || !IsDigit(v[7]))
    return false;
  *method = m;
  *uri = u;
  return true;
}

// A step that fails can still return true; checking failed() first stops the loop right there.
size_t CRtspParser::Process(const uint8_t* data, size_t size) {
  size_t used = 0;
  while (!failed() && Step(data, size, &used)) {
  }
  return used;
}

void CRtspParser::Fail(Error error) {
  error_ = error;
  request_.reset();
  LOG(LS_WARNING) << "rtsp: a player passed a parser limit (" << static_cast<int>(error) << ")";
}

bool CRtspParser::NextLine(const uint8_t* data, size_t size, size_t* used, std::string_view* line) {
  const size_t left = size - *used;
  const uint8_t* begin = data + *used;
  const void* lf = std::memchr(begin, '\n', left);
  if (lf == nullptr) {
    // A line without end must not grow the owner's buffer for ever.
    if (left > kMaxPendingLine)
      Fail(Error::kLineTooLong);
    return false;
  }
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(lf) - begin);
  *used += length + 1;
  *line = std::string_view(reinterpret_cast<const char*>(begin), length);
  // E.g. a 30000-byte line consumes 30001 bytes with its LF and becomes the marker, which has
  // neither colon nor blank, so it is dropped as a header or a start line.
  if (length > kMaxLineLength)
    *line = kLineTooLong;
  return true;
}

bool CRtspParser::CountHeaderLine() {
  // Counting comes first, so the 101st line of a block fails; the count restarts at each start
  // line and in Complete.
  if (++header_lines_ > kMaxHeaderLines) {
    Fail(Error::kTooManyHeaders);
    return false;
  }
  return true;
}

bool CRtspParser::Step(const uint8_t* data, size_t size, size_t* used) {
  const size_t left = size - *used;
  std::string_view line;
  switch (state_) {
  case State::kStart:
    if (left < 2)
      return false;
    state_ = data[*used] == '$' ? State::kFrame : State::kStartLine;
    return true;
  case State::kFrame:
    if (left < 4)
      return false;
    // Bytes 2-3 of the 4-byte header hold the big-endian payload length; e.g. 0x00 0x10 skips 20
    // bytes, and nothing is consumed until all are buffered.
    frame_length_ = 4 + size_t{LoadBE16(data + *used + 2)};
    if (left < frame_length_)
      return false;
    *used += frame_length_;
    frame_length_ = 0;
    state_ = State::kStart;
    return true;
  case State::kStartLine:
    if (!NextLine(data, size, used, &line))
      return false;
    HandleStartLine(line);
    return true;
  case State::kResponseHeaders:
    if (!NextLine(data, size, used, &line))
      return false;
    line = Trim(line);
    // An empty line goes back to reading start lines; a response's Content-length is not looked
    // at.
    if (line.empty()) {
      state_ = State::kStartLine;
      return true;
    }
    LOG(LS_INFO) << line;
    return CountHeaderLine();
  case State::kHeaders:
    if (!NextLine(data, size, used, &line))
      return false;
    HandleHeaderLine(line);
    return true;
  case State::kBody:
    if (left < body_length_)
      return false;
    // The body is copied only once it is fully buffered; HeadersDone has already failed any length
    // above kMaxBodyLength.
    request_->SetBody(data + *used, body_length_);
    *used += body_length_;
    Complete();
    return true;
  }
  return false;
}

void CRtspParser::HandleStartLine(std::string_view line) {
  if (IsRtspStatusLine(line)) {
    LOG(LS_INFO) << "C-->S\r\n" << Trim(line);
    header_lines_ = 0;
    state_ = State::kResponseHeaders;
    return;
  }
  std::string_view method;
  std::string_view uri;
  if (!ParseRtspRequestLine(line, &method, &uri))
    return; // dropped; the next line may start a request
  request_ = std::make_unique<CRtspRequest>();
  request_->SetMethod(method);
  // The result needs no check: IsToken already refused blanks and control bytes in the URI.
  request_->SetUri(uri);
  header_lines_ = 0;
  state_ = State::kHeaders;
}

void CRtspParser::HandleHeaderLine(std::string_view line) {
  // A folded continuation counts toward the limit but is not joined to the header before it; a
  // blank-only line trims to empty and ends the head instead.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !Trim(line).empty()) {
    CountHeaderLine(); // a folded line: skipped
    return;
  }
  line = Trim(line);
  if (line.empty()) {
    HeadersDone();
    return;
  }
  if (!CountHeaderLine())
    return;
  const size_t colon = line.find(':');
  // E.g. "CSeq: 3" has its colon at 4 and stores CSeq = "3"; names under 2 or over 63 characters
  // are dropped after being counted.
  if (colon == std::string_view::npos || colon < 2 || colon > 63)
    return;
  const std::string_view value = Trim(line.substr(colon + 1));
  if (!value.empty())
    request_->SetHeader(line.substr(0, colon), value);
}

void CRtspParser::HeadersDone() {
  if (!request_->HasHeader("Content-length")) {
    Complete();
    return;
  }
  const std::string text = request_->GetHeader("Content-length");
  LOG(LS_INFO) << "=========content length = " << text;
  // A value that is not all digits parses as 0, which enters kBody and completes with an empty
  // body on the next step.
  body_length_ = ParseLength(text, kMaxBodyLength);
  if (body_length_ > kMaxBodyLength) {
    Fail(Error::kBodyTooLarge);
    return;
  }
  state_ = State::kBody;
}

void CRtspParser::Complete() {
  // The record is moved out and the state reset before the handler runs, so the parser is ready
  // for the next item; the record dies when this returns.
  std::unique_ptr<CRtspRequest> request = std::move(request_);
  body_length_ = 0;
  header_lines_ = 0;
  state_ = State::kStart;
  LOG(LS_INFO) << request->Trace("C-->S");
  handler_->OnRtspRequest(request.get());
}

} // namespace vod
