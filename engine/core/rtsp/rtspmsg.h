// RTSP/1.0 message records (request and response), the method and status
// tables, and the composer that turns a record into wire text and into the
// trace lines the log shows.
//
// Invariants: header names compare without regard to ASCII case; setting an
// existing name replaces its value in place, a new name is appended, so the
// wire order is the order of first setting. No stored name or value holds CR
// or LF, so a composed message always has exactly the header lines it holds.
//
// A record belongs to one thread at a time (its connection's loop).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

// Method table indices; 0 also stands for any method not in the table.
enum RtspMethod : int {
  kRtspNone = 0,
  kRtspAnnounce = 1,
  kRtspDescribe = 2,
  kRtspGetParameter = 3,
  kRtspOptions = 4,
  kRtspPause = 5,
  kRtspPlay = 6,
  kRtspRecord = 7,
  kRtspRedirect = 8,
  kRtspSetup = 9,
  kRtspSetParameter = 10,
  kRtspTeardown = 11,
  kRtspMethodCount = 12,
};

// The method's index for an exact (case-sensitive) name; 0 when unknown.
int RtspMethodIndex(std::string_view name);
// The name of a method index; "-NONE-" for 0 or anything out of range.
std::string_view RtspMethodName(int index);
// The reason text of a status code; "Unknown" for a code not in the table.
std::string_view RtspStatusReason(int32_t code);

class CRtspMessage {
public:
  using Header = std::pair<std::string, std::string>;

  // Replaces the value of `name` (any case) in place or appends the pair.
  // False, and nothing stored, for an empty name or text holding CR or LF.
  bool SetHeader(std::string_view name, std::string_view value);
  // The value of `name` (any case); "" when absent.
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  size_t header_count() const { return headers_.size(); }
  const Header& header(size_t i) const { return headers_[i]; }
  const std::vector<Header>& headers() const { return headers_; }

  void SetBody(const void* data, size_t length);
  void SetBody(std::string_view text) { SetBody(text.data(), text.size()); }
  const std::string& body() const { return body_; }

protected:
  // "name: value\r\n" per header, then "\r\n", then the body.
  void WriteHeadersAndBody(std::string* out) const;
  // One "name<sep>value" line per header for the trace.
  void WriteTraceHeaders(std::string* out, std::string_view separator) const;

private:
  std::vector<Header> headers_;
  std::string body_;
};

class CRtspRequest : public CRtspMessage {
public:
  // Looks `name` up in the method table; an unknown name gives index 0.
  void SetMethod(std::string_view name) { method_ = RtspMethodIndex(name); }
  void set_method(int index) { method_ = index; }
  int method() const { return method_; }
  std::string_view GetMethod() const { return RtspMethodName(method_); }
  const std::string& GetUri() const { return uri_; }
  // False, and nothing stored, for a URI holding CR, LF or a blank.
  bool SetUri(std::string_view uri);

  // "METHOD URI RTSP/1.0\r\n", the headers, "\r\n", the body.
  std::string Compose() const;
  // The trace of a received request ("C-->S") or of a sent one ("S-->C").
  std::string Trace(std::string_view direction) const;

private:
  int method_ = kRtspNone;
  std::string uri_;
};

class CRtspResponse : public CRtspMessage {
public:
  // Without a reason, the table's reason for the code is used.
  void SetStatus(int32_t code);
  void SetStatus(int32_t code, std::string_view reason);
  int32_t code() const { return code_; }
  const std::string& reason() const { return reason_; }

  // "RTSP/1.0 code reason\r\n", the headers, "\r\n", the body.
  std::string Compose() const;
  // "S-->C", the status line, "name: value" lines, the body when a
  // Content-length header is present, and a closing "\r\n".
  std::string Trace() const;

private:
  int32_t code_ = 200;
  std::string reason_ = "OK";
};

} // namespace vod
