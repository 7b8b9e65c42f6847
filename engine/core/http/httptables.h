// The fixed vocabulary of the HTTP message layer: header names, methods,
// versions and status texts, plus the small text helpers every HTTP record
// shares. Name lookups ignore ASCII case; records keep table indices so that a
// known name is always written in its table spelling.
//
// Pure functions over constant tables: safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vod {

// Indices into the header-name table.
enum HttpHeaderIndex : int {
  kHttpAge = 0,
  kHttpCacheControl,
  kHttpConnection,
  kHttpContentLength,
  kHttpContentRange,
  kHttpContentType,
  kHttpCookie,
  kHttpDate,
  kHttpETag,
  kHttpExpires,
  kHttpHost,
  kHttpIfModifiedSince,
  kHttpIfNoneMatch,
  kHttpKeepAlive,
  kHttpLastModified,
  kHttpLocation,
  kHttpProxyAuthenticate,
  kHttpProxyAuthorization,
  kHttpProxyConnection,
  kHttpRange,
  kHttpSetCookie,
  kHttpTE,
  kHttpTrailers,
  kHttpTransferEncoding,
  kHttpUpgrade,
  kHttpUserAgent,
  kHttpWWWAuthenticate,
  kHttpHeaderNameCount, // 27
};

// Indices into the method table.
enum HttpMethodIndex : int {
  kHttpGet = 0,
  kHttpPost,
  kHttpPut,
  kHttpDelete,
  kHttpConnect,
  kHttpHead,
  kHttpMethodCount,
};

// Indices into the version table ("1.0", "1.1").
enum HttpVersionIndex : int {
  kHttp10 = 0,
  kHttp11,
  kHttpVersionCount,
};

// The reason given to a status code that the table does not know.
inline constexpr const char kHttpUnknownReason[] = "No Describe";

// Table spelling of header `index`; null when out of range.
const char* HttpHeaderName(int index);
// Index of a header name (any case), or -1 when the table does not hold it.
int FindHttpHeader(std::string_view name);
// The name as a record stores it: the table spelling for a known name, the
// text as given otherwise.
std::string CanonicalHttpHeader(std::string_view name);
// False only for the headers whose repeated values must stay separate lines
// (Set-Cookie, Proxy-Authenticate, WWW-Authenticate); unknown names collapse.
bool IsCollapsibleHttpHeader(std::string_view name);

// Method text of `index` ("GET" ...); null when out of range.
const char* HttpMethodText(int index);
// Index of a method word (any case), or -1.
int FindHttpMethod(std::string_view word);

// Version text of `index` ("1.0" / "1.1"); null when out of range.
const char* HttpVersionText(int index);

// Reads "<major>.<minor>" (decimal digits) at the start of `text`. Returns the
// version index when major is 1 and minor is 0 or 1 (leading zeros allowed),
// else -1; `*used` receives the number of characters read.
int ScanHttpVersion(std::string_view text, size_t* used);

// Reads a run of decimal digits at `*pos` of `text` into `*value`, advancing
// `*pos`; false when there is no digit or the value exceeds `max`.
bool ScanDecimal(std::string_view text, size_t* pos, uint64_t max, uint64_t* value);

// Reason text of a status code; "No Describe" for codes outside the table.
const char* HttpStatusReason(int code);

// `t` (seconds since 1970) as an HTTP date in UTC with English names,
// "%a, %d %b %Y %H:%M:%S GMT", independent of the process's locale.
std::string FormatHttpDate(time_t t);

// White space as the C locale knows it (blank, tab, CR, LF, VT, FF).
inline bool IsHttpSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// ASCII case-insensitive equality and ordering.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
int CompareIgnoreCase(std::string_view a, std::string_view b);

// Strict-weak ordering by ASCII case-insensitive comparison (a map key order).
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return CompareIgnoreCase(a, b) < 0;
  }
};

} // namespace vod
