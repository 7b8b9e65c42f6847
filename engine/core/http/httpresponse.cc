/*
 * Writes and parses CHttpResponse's status leader. set_status pairs a code with its table reason,
 * and WriteLogLeader differs from WriteLeader only by dropping the blank before an empty reason.
 * ParseLeader reads the version, the code and the reason in that order.
 */
#include "engine/core/http/httpresponse.h"

namespace vod {
namespace {

void SkipSpace(std::string_view text, size_t* pos) {
  while (*pos < text.size() && IsHttpSpace(text[*pos]))
    ++*pos;
}

const char* VersionOrDefault(int index) {
  const char* text = HttpVersionText(index);
  return text != nullptr ? text : "1.1";
}

} // namespace

void CHttpResponse::set_status(int code) {
  status_ = code;
  reason_ = HttpStatusReason(code);
}

void CHttpResponse::WriteLeader(std::string* out) const {
  out->append("HTTP/")
      .append(VersionOrDefault(version()))
      .append(" ")
      .append(std::to_string(static_cast<unsigned>(status_)))
      .append(" ")
      .append(reason_)
      .append("\r\n");
}

void CHttpResponse::WriteLogLeader(std::string* out) const {
  out->append("HTTP/")
      .append(VersionOrDefault(version()))
      .append(" ")
      .append(std::to_string(static_cast<unsigned>(status_)));
  if (!reason_.empty())
    out->append(" ").append(reason_);
  out->append("\r\n");
}

bool CHttpResponse::ParseLeader(std::string_view line) {
  constexpr std::string_view kProtocol = "HTTP/";
  if (line.substr(0, kProtocol.size()) != kProtocol)
    return false;
  size_t pos = kProtocol.size();
  size_t used = 0;
  const int version = ScanHttpVersion(line.substr(pos), &used);
  if (version < 0)
    return false;
  // used counts the version characters, so pos moves past "1.1" to the blanks before the code.
  pos += used;
  SkipSpace(line, &pos);
  // Codes are three digits on the wire; anything that does not fit an int is
  // not a status at all.
  constexpr uint64_t kMaxStatusCode = 0x7FFFFFFF;
  uint64_t code = 0;
  if (!ScanDecimal(line, &pos, kMaxStatusCode, &code))
    return false;
  SkipSpace(line, &pos);
  std::string_view reason = line.substr(pos);
  // The reason stops at a CR or LF, is cut to kMaxReasonLength, then loses trailing blanks, so
  // "200 OK  \r\n" keeps "OK".
  const size_t end = reason.find_first_of("\r\n");
  if (end != std::string_view::npos)
    reason = reason.substr(0, end);
  reason = reason.substr(0, kMaxReasonLength);
  while (!reason.empty() && IsHttpSpace(reason.back()))
    reason.remove_suffix(1);
  // Nothing is stored until the whole line has been read, so a refused line keeps the previous
  // version, status and reason.
  set_version(version);
  status_ = static_cast<int>(code);
  reason_.assign(reason);
  return true;
}

} // namespace vod
