/*
 * Parses and writes CHttpRequest's leader, splitting the line into blank-separated words with
 * SkipSpace and NextWord. The setters refuse a method index without table text and a path that
 * IsLineSafe rejects.
 */
#include "engine/core/http/httprequest.h"

namespace vod {
namespace {

void SkipSpace(std::string_view text, size_t* pos) {
  while (*pos < text.size() && IsHttpSpace(text[*pos]))
    ++*pos;
}

// The next run of non-blank characters after any blanks; empty at the end.
std::string_view NextWord(std::string_view text, size_t* pos) {
  SkipSpace(text, pos);
  const size_t start = *pos;
  while (*pos < text.size() && !IsHttpSpace(text[*pos]))
    ++*pos;
  return text.substr(start, *pos - start);
}

} // namespace

bool CHttpRequest::set_method(int index) {
  if (HttpMethodText(index) == nullptr)
    return false;
  method_ = index;
  return true;
}

bool CHttpRequest::set_path(std::string_view path) {
  if (!IsLineSafe(path))
    return false;
  path_.assign(path);
  return true;
}

void CHttpRequest::WriteLeader(std::string* out) const {
  const char* version_text = HttpVersionText(version());
  // A version without table text is written as "1.1", so the written leader still names a version.
  out->append(HttpMethodText(method_))
      .append(" ")
      .append(path_)
      .append(" HTTP/")
      .append(version_text != nullptr ? version_text : "1.1")
      .append("\r\n");
}

bool CHttpRequest::ParseLeader(std::string_view line) {
  size_t pos = 0;
  const std::string_view method = NextWord(line, &pos);
  const std::string_view path = NextWord(line, &pos);
  if (method.empty() || path.empty())
    return false;
  SkipSpace(line, &pos);
  constexpr std::string_view kProtocol = "HTTP/";
  // The protocol must follow the path after blanks, so a line of two words, or one whose third
  // word is "FTP/1.0", is refused.
  if (line.substr(pos, kProtocol.size()) != kProtocol)
    return false;
  size_t used = 0;
  const int version = ScanHttpVersion(line.substr(pos + kProtocol.size()), &used);
  const int method_index = FindHttpMethod(method);
  if (version < 0 || method_index < 0)
    return false;
  method_ = method_index;
  path_.assign(path);
  set_version(version);
  return true;
}

} // namespace vod
