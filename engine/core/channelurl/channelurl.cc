/*
 * Parses the separator-delimited channel record into its fields, resolves the origin and P2P
 * hosts, and rebuilds the origin URL. Parse cuts the text one field at a time with CutField,
 * reading numbers with TextToInt (atoi-like but saturating) and ports with TextToPort. Resolve
 * turns a name into addresses through TakeDotted, then the testing or bounded system lookup, then
 * TakeAnswer, which logs the answer and saves it in the DNS answer cache or falls back to that
 * cache. The testing lookup is one process-wide static shared by Resolve and BlockingLookup.
 */
#include "engine/core/channelurl/channelurl.h"

#include <limits>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/socketaddress.h"

namespace vod {
namespace {

constexpr std::string_view kSeparators = "|&";

NameLookup& TestingLookup() {
  static NameLookup lookup;
  return lookup;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Decimal text to integer as the C library's atoi reads it (leading blanks, a
// sign, digits up to the first other character; 0 when there is no number),
// but saturating instead of overflowing.
int32_t TextToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  // Capping at one past INT32_MAX stops the loop from overflowing yet lets "-2147483648" negate to
  // exactly INT32_MIN; a positive value at the cap is clamped below, so "99999999999" gives
  // 2147483647.
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kCap)
      value = kCap;
  }
  if (negative)
    value = -value;
  if (value > std::numeric_limits<int32_t>::max())
    value = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// A port field; false when its value is outside 0..65535 (a wrapped value would
// send the connection somewhere else than the text says).
bool TextToPort(std::string_view text, uint16_t* port) {
  // Negative text and saturated text both fall outside the range; "65536" fails, "80abc" gives 80,
  // and an empty field gives port 0, which passes.
  const int32_t value = TextToInt(text);
  if (value < 0 || value > 65535)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Cuts the text before the next separator into `field` and moves `rest` past
// that separator. Without a separator the whole rest is the field, the rest
// becomes empty and the result is false.
bool CutField(std::string_view* rest, std::string_view* field) {
  const size_t sep = rest->find_first_of(kSeparators);
  if (sep == std::string_view::npos) {
    *field = *rest;
    *rest = std::string_view();
    return false;
  }
  *field = rest->substr(0, sep);
  rest->remove_prefix(sep + 1);
  return true;
}

std::string CleanPath(std::string_view field) {
  // Leading slashes and backslashes go and the rest use "/", so `\a\b.flv` becomes "a/b.flv";
  // GetUrl adds the single leading "/" back.
  while (!field.empty() && (field.front() == '/' || field.front() == '\\'))
    field.remove_prefix(1);
  std::string path(field);
  for (char& c : path) {
    if (c == '\\')
      c = '/';
  }
  return path;
}

bool IsDefaultPort(std::string_view scheme, uint16_t port) {
  return (scheme == "http" && port == 80) || (scheme == "rtsp" && port == 554);
}

} // namespace

void CChannelURL::SetNameLookupForTesting(NameLookup lookup) {
  TestingLookup() = std::move(lookup);
}

bool CChannelURL::Parse(std::string_view text, bool lookup, CVodApp* answers) {
  raw_.assign(text);
  std::string d(text);
  // The path may be written with "/" right after the first separator; those
  // go so that the path field starts with the path itself.
  const size_t first = d.find_first_of(kSeparators);
  if (first != std::string::npos) {
    // E.g. "7|//v/a.flv|..." becomes "7|v/a.flv|..."; only the slashes right after the first
    // separator are removed.
    size_t end = first + 1;
    while (end < d.size() && d[end] == '/')
      ++end;
    d.erase(first + 1, end - first - 1);
  }
  std::string_view rest = d;
  std::string_view field;
  // Without a separator after the channel id no other field exists.
  if (!CutField(&rest, &field))
    return false;
  channel_id_ = TextToInt(field);

  // The result is ignored: if the path is the last field, rest is empty and the next CutField
  // fails.
  CutField(&rest, &field);
  path_ = CleanPath(field);
  if (path_.empty())
    return false;

  if (!CutField(&rest, &field))
    return false;
  origin_host_.assign(field);
  if (!CutField(&rest, &field))
    return false;
  origin_port_text_.assign(field);
  if (!TextToPort(field, &origin_port_) || origin_host_.empty())
    return false;

  if (!CutField(&rest, &field))
    return false;
  p2p_host_.assign(field);
  // Nothing after the P2P host's separator means the port is missing or empty.
  if (rest.empty())
    return false;
  // `more` tells whether a separator followed the port; the field after it turns on schedule mode
  // only when it is a lone "C" or "c", so "...|8080|C" sets it and "...|8080|CC" does not.
  const bool more = CutField(&rest, &field);
  if (!TextToPort(field, &p2p_port_))
    return false;
  if (more || !rest.empty()) {
    CutField(&rest, &field);
    schedule_mode_ = field.size() == 1 && (field[0] == 'C' || field[0] == 'c');
  }

  // Schedule mode resolves nothing and leaves both address lists as they were.
  if (!schedule_mode_ && lookup) {
    Resolve(origin_host_, &origin_ips_, answers);
    Resolve(p2p_host_, &p2p_ips_, answers);
  } else if (!schedule_mode_) {
    origin_ips_.clear();
    p2p_ips_.clear();
    TakeDotted(origin_host_, &origin_ips_);
    TakeDotted(p2p_host_, &p2p_ips_);
  }
  parsed_ = true;
  return true;
}

void CChannelURL::Resolve(const std::string& host, std::vector<uint32_t>* ips, CVodApp* answers) {
  // Parse does not reject an empty P2P host; it reaches here and the list keeps its previous
  // addresses.
  if (host.empty())
    return;
  ips->clear();
  if (TakeDotted(host, ips))
    return;
  std::vector<uint32_t> found;
  const NameLookup& testing = TestingLookup();
  // A failed lookup counts as an empty answer, so TakeAnswer falls back to the cache.
  const bool ok = testing ? testing(host, &found) : CHostResolver::LookupWithTimeout(host, &found);
  if (!ok)
    found.clear();
  TakeAnswer(host, found, ips, answers);
}

NameLookup CChannelURL::BlockingLookup() {
  if (TestingLookup())
    return TestingLookup();
  return CHostResolver::SystemLookup;
}

bool CChannelURL::TakeDotted(const std::string& host, std::vector<uint32_t>* ips) {
  uint32_t ip = 0;
  if (host.empty() || !SocketAddress::StringToIP(host, &ip))
    return false;
  ips->push_back(ip);
  return true;
}

void CChannelURL::TakeAnswer(const std::string& host, const std::vector<uint32_t>& found,
                             std::vector<uint32_t>* ips, CVodApp* answers) {
  if (found.empty()) {
    // A failed lookup writes nothing to the cache, so an earlier saved answer stays available.
    if (answers != nullptr)
      answers->LoadDomainIps(host, ips);
    return;
  }
  LOG(LS_INFO) << "+-+-+-+-+-+-+-+-+-+-Domain name parsing+-+-+-+-+-+-+-+-+-+- ";
  LOG(LS_INFO) << "|    Domain name: " << host;
  for (size_t i = 0; i < found.size(); ++i) {
    ips->push_back(found[i]);
    LOG(LS_INFO) << "|    IP" << i << ": " << SocketAddress::IPToString(found[i]);
  }
  LOG(LS_INFO) << "+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+- ";
  // Only a nonempty answer is saved.
  if (!ips->empty() && answers != nullptr)
    answers->SaveDomainIps(host, *ips);
}

std::string CChannelURL::GetHostPort(std::string_view scheme) const {
  std::string text = origin_host_;
  // The port text is appended as written, but the default check uses the parsed value: "0080"
  // under http is dropped, "8080" gives "host:8080".
  if (!IsDefaultPort(scheme, origin_port_))
    text.append(":").append(origin_port_text_);
  return text;
}

std::string CChannelURL::GetUrl(std::string_view scheme) const {
  std::string url(scheme);
  url.append("://").append(GetHostPort(scheme));
  if (path_.empty() || (path_.front() != '/' && path_.front() != '\\'))
    url.append("/");
  url.append(path_);
  return url;
}

std::string CChannelURL::GetP2PHost() const {
  // The first resolved address wins; before any is known the host text itself is returned.
  if (!p2p_ips_.empty())
    return SocketAddress::IPToString(p2p_ips_.front());
  return p2p_host_;
}

} // namespace vod
