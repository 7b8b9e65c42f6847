/*
 * Implements the RTSP method and status tables, header storage with case-blind names, and the
 * composing of requests and responses into wire text and trace text. Both tables are searched by
 * binary search, so each must stay sorted by its key. The setters refuse CR and LF, and blanks in
 * a URI, before storing anything, which keeps each composed header and start line on one line.
 */
#include "engine/core/rtsp/rtspmsg.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vod {
namespace {

// Sorted by name: looked up by binary search.
constexpr std::array<std::string_view, kRtspMethodCount> kMethodNames = {
    "-NONE-", "ANNOUNCE", "DESCRIBE", "GET_PARAMETER", "OPTIONS",       "PAUSE",
    "PLAY",   "RECORD",   "REDIRECT", "SETUP",         "SET_PARAMETER", "TEARDOWN",
};

// One row of the status table: a code and the reason text written after it in a status line.
struct StatusEntry {
  int32_t code;
  std::string_view reason;
};

// Sorted by code.
constexpr StatusEntry kStatuses[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {250, "Low on Storage Space"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {451, "Parameter Not Understood"},
    {452, "Conference Not Found"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid in This State"},
    {456, "Header Field Not Valid for Resource"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {459, "Aggregate operation not allowed"},
    {460, "Only aggregate operation allowed"},
    {461, "Unsupported transport"},
    {462, "Destination unreachable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "RTSP Version not supported"},
    {551, "Option not supported"},
};

// Lowers through unsigned char so bytes above 0x7F never pass a negative value to tolower; strings
// of different length never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

int RtspMethodIndex(std::string_view name) {
  // Index 0 ("-NONE-") sorts first and is never a real method.
  const auto begin = kMethodNames.begin() + 1;
  // string_view compares byte-wise, the order the table is sorted in; e.g. "PLAY" lands on index 6
  // and matches, while "play" sorts after every uppercase name, reaches the end and gives
  // kRtspNone.
  const auto it = std::lower_bound(begin, kMethodNames.end(), name);
  if (it == kMethodNames.end() || *it != name)
    return kRtspNone;
  // The offset is taken from the true table start, so it equals the enum value.
  return static_cast<int>(it - kMethodNames.begin());
}

std::string_view RtspMethodName(int index) {
  if (index < 0 || index >= kRtspMethodCount)
    return kMethodNames[0];
  return kMethodNames[static_cast<size_t>(index)];
}

std::string_view RtspStatusReason(int32_t code) {
  // E.g. 404 finds its row, while 409, absent between 408 and 410, lands on 410 and fails the
  // equality check.
  const auto it = std::lower_bound(std::begin(kStatuses), std::end(kStatuses), code,
                                   [](const StatusEntry& e, int32_t c) { return e.code < c; });
  if (it == std::end(kStatuses) || it->code != code)
    return "Unknown";
  return it->reason;
}

// Validation comes before the search, so a refused call changes nothing; re-setting "CSeq" after
// other headers keeps its first position and changes only its value.
bool CRtspMessage::SetHeader(std::string_view name, std::string_view value) {
  if (name.empty() || HasLineBreak(name) || HasLineBreak(value))
    return false;
  for (Header& h : headers_) {
    if (EqualsIgnoreCase(h.first, name)) {
      h.second.assign(value);
      return true;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
  return true;
}

// SetHeader is the only way headers are added and keeps names unique, so the first case-blind
// match is the only one.
std::string CRtspMessage::GetHeader(std::string_view name) const {
  for (const Header& h : headers_) {
    if (EqualsIgnoreCase(h.first, name))
      return h.second;
  }
  return std::string();
}

bool CRtspMessage::HasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [name](const Header& h) { return EqualsIgnoreCase(h.first, name); });
}

void CRtspMessage::SetBody(const void* data, size_t length) {
  body_.assign(static_cast<const char*>(data), length);
}

// The empty line is written even with no headers, so the head always ends before the body.
void CRtspMessage::WriteHeadersAndBody(std::string* out) const {
  for (const Header& h : headers_) {
    out->append(h.first);
    out->append(": ");
    out->append(h.second);
    out->append("\r\n");
  }
  out->append("\r\n");
  out->append(body_);
}

void CRtspMessage::WriteTraceHeaders(std::string* out, std::string_view separator) const {
  for (const Header& h : headers_) {
    out->append(h.first);
    out->append(separator);
    out->append(h.second);
    out->append("\r\n");
  }
}

// A blank would split the request line into more than three fields.
bool CRtspRequest::SetUri(std::string_view uri) {
  if (HasLineBreak(uri) || uri.find(' ') != std::string_view::npos)
    return false;
  uri_.assign(uri);
  return true;
}

// The name comes from the method table, so an unknown method composes as "-NONE-".
std::string CRtspRequest::Compose() const {
  std::string out(GetMethod());
  out.append(" ");
  out.append(uri_);
  out.append(" RTSP/1.0\r\n");
  WriteHeadersAndBody(&out);
  return out;
}

// The direction label gets its own line above the request line; headers use ":" with no space
// after it.
std::string CRtspRequest::Trace(std::string_view direction) const {
  std::string out(direction);
  out.append("\r\n");
  out.append(GetMethod());
  out.append(" ");
  out.append(uri_);
  out.append(" RTSP 1.0\r\n");
  WriteTraceHeaders(&out, ":");
  return out;
}

void CRtspResponse::SetStatus(int32_t code) {
  SetStatus(code, RtspStatusReason(code));
}

void CRtspResponse::SetStatus(int32_t code, std::string_view reason) {
  code_ = code;
  // The reason is written into the status line: no line breaks in it.
  reason_ = HasLineBreak(reason) ? std::string(RtspStatusReason(code)) : std::string(reason);
}

// E.g. code 454 with "Session Not Found" composes as "RTSP/1.0 454 Session Not Found\r\n".
std::string CRtspResponse::Compose() const {
  std::string out = "RTSP/1.0 " + std::to_string(code_) + " " + reason_ + "\r\n";
  WriteHeadersAndBody(&out);
  return out;
}

// The Content-length lookup is case-blind; a body set without that header stays out of the trace.
std::string CRtspResponse::Trace() const {
  std::string out = "S-->C\r\nRTSP/1.0 " + std::to_string(code_) + " " + reason_ + "\r\n";
  WriteTraceHeaders(&out, ": ");
  if (HasHeader("Content-length"))
    out.append(body());
  out.append("\r\n");
  return out;
}

} // namespace vod
