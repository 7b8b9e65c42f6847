/*
 * Holds the fixed HTTP tables (header names, methods, versions, status reasons, day and month
 * names) and the text helpers that search and format them. Lookups compare ASCII letters without
 * case, scan by position, and return the position found or -1, so callers work with table indices
 * instead of strings. ScanDecimal bounds every number it reads, and ScanHttpVersion builds on it.
 */
#include "engine/core/http/httptables.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace vod {
namespace {

// A name's position is the index FindHttpHeader returns, and IsCollapsibleHttpHeader compares it
// with kHttpSetCookie and the other constants, so any insertion must keep those constants in step.
constexpr const char* kHeaderNames[kHttpHeaderNameCount] = {
    "Age",
    "Cache-Control",
    "Connection",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Date",
    "ETag",
    "Expires",
    "Host",
    "If-Modified-Since",
    "If-None-Match",
    "Keep-Alive",
    "Last-Modified",
    "Location",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Range",
    "Set-Cookie",
    "TE",
    "Trailers",
    "Transfer-Encoding",
    "Upgrade",
    "User-Agent",
    "WWW-Authenticate",
};

// Positions are the indices FindHttpMethod returns and HttpMethodText accepts.
constexpr const char* kMethods[kHttpMethodCount] = {"GET",    "POST",    "PUT",
                                                    "DELETE", "CONNECT", "HEAD"};

constexpr const char* kVersions[kHttpVersionCount] = {"1.0", "1.1"};

struct StatusText {
  int code;
  const char* reason;
};

// Ordered by code for the binary search below. The 207 text carries its code:
// that is how peers have always seen it.
constexpr StatusText kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "207 Multi-Status"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Temporarily Unavailable"},
    {504, "Gateway Time-out"},
};

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Folds only A to Z and leaves every other byte as it is, so results never depend on the process
// locale.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A linear scan that returns the first case-blind match, or -1; for example "content-length" finds
// index 3.
template <size_t N> int FindInTable(const char* const (&table)[N], std::string_view word) {
  for (size_t i = 0; i < N; ++i) {
    if (EqualsIgnoreCase(table[i], word))
      return static_cast<int>(i);
  }
  return -1;
}

} // namespace

const char* HttpHeaderName(int index) {
  return (index >= 0 && index < kHttpHeaderNameCount) ? kHeaderNames[index] : nullptr;
}

int FindHttpHeader(std::string_view name) {
  return FindInTable(kHeaderNames, name);
}

// Known names take the table's spelling ("content-type" gives "Content-Type"); unknown names come
// back unchanged.
std::string CanonicalHttpHeader(std::string_view name) {
  const int index = FindHttpHeader(name);
  return index >= 0 ? std::string(kHeaderNames[index]) : std::string(name);
}

// Unknown names (index -1) count as collapsible; only the three listed headers are not.
bool IsCollapsibleHttpHeader(std::string_view name) {
  const int index = FindHttpHeader(name);
  return index != kHttpSetCookie && index != kHttpProxyAuthenticate &&
         index != kHttpWWWAuthenticate;
}

const char* HttpMethodText(int index) {
  return (index >= 0 && index < kHttpMethodCount) ? kMethods[index] : nullptr;
}

int FindHttpMethod(std::string_view word) {
  return FindInTable(kMethods, word);
}

const char* HttpVersionText(int index) {
  return (index >= 0 && index < kHttpVersionCount) ? kVersions[index] : nullptr;
}

// Needs at least one digit; on failure neither *pos nor *value changes. The test v > (max - digit)
// / 10 rejects v * 10 + digit > max without overflowing: with max 255 and v 25, digit 6 gives 24
// and fails, while digit 5 gives 25 and passes, making 255.
bool ScanDecimal(std::string_view text, size_t* pos, uint64_t max, uint64_t* value) {
  size_t i = *pos;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (v > (max - digit) / 10)
      return false;
    v = v * 10 + digit;
    ++i;
  }
  if (i == *pos)
    return false;
  *pos = i;
  *value = v;
  return true;
}

// "1.1 x" gives kHttp11 with *used 3, and "01.0" is read as 1.0. *used is written before the range
// check, so it may already be set when -1 is returned for a version such as "2.0".
int ScanHttpVersion(std::string_view text, size_t* used) {
  // Large enough for any leading zeros a peer may send, small enough that no
  // run of digits can overflow.
  constexpr uint64_t kMaxVersionNumber = 0xFFFFFFFFu;
  size_t pos = 0;
  uint64_t major = 0;
  uint64_t minor = 0;
  if (!ScanDecimal(text, &pos, kMaxVersionNumber, &major))
    return -1;
  if (pos >= text.size() || text[pos] != '.')
    return -1;
  ++pos;
  if (!ScanDecimal(text, &pos, kMaxVersionNumber, &minor))
    return -1;
  *used = pos;
  if (major != 1 || minor > 1)
    return -1;
  return minor == 0 ? kHttp10 : kHttp11;
}

// Binary search over the code-ordered table; a code it lacks, such as 418, gets
// kHttpUnknownReason.
const char* HttpStatusReason(int code) {
  const auto* it = std::lower_bound(std::begin(kStatusTexts), std::end(kStatusTexts), code,
                                    [](const StatusText& s, int c) { return s.code < c; });
  if (it != std::end(kStatusTexts) && it->code == code)
    return it->reason;
  return kHttpUnknownReason;
}

// Returns an empty string when gmtime_r fails. The % 7 and % 12 keep the indices inside the name
// tables. For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHttpDate(time_t t) {
  struct tm tm_utc = {};
  if (gmtime_r(&t, &tm_utc) == nullptr)
    return std::string();
  // Names come from our own tables: strftime would follow the process locale.
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDayNames[tm_utc.tm_wday % 7], tm_utc.tm_mday, kMonthNames[tm_utc.tm_mon % 12],
                tm_utc.tm_year + 1900, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec);
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i]))
      return false;
  }
  return true;
}

// Compares the folded bytes as unsigned values. When one string is a prefix of the other, the
// shorter sorts first: "abc" against "ABCD" gives -1.
int CompareIgnoreCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

} // namespace vod
