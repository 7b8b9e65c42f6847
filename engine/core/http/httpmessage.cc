/*
 * Stores a message's headers in a case-insensitive multimap and writes them after a leader that
 * the subclass supplies. SetHeader is the path that adds headers, and it refuses CR or LF, so each
 * stored name and value fits on one wire line. ToWireText and ToLogText differ only in which
 * leader they write.
 */
#include "engine/core/http/httpmessage.h"

#include "engine/base/logging.h"

namespace vod {

bool CHttpMessage::IsLineSafe(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

bool CHttpMessage::SetHeader(std::string_view name, std::string_view value, HeaderMode mode) {
  if (name.empty() || !IsLineSafe(name) || !IsLineSafe(value)) {
    LOG(LS_WARNING) << "refused header with a line break: " << name.substr(0, 64);
    return false;
  }
  switch (mode) {
  case HeaderMode::kReplace:
    RemoveHeader(name);
    break;
  case HeaderMode::kAdd:
    break;
  case HeaderMode::kAuto:
    // Collapsible names join received repeats into one comma-separated value: a second value b
    // after a stored a gives a,b. The key keeps the spelling it was first stored with.
    if (IsCollapsibleHttpHeader(name)) {
      auto it = headers_.find(name);
      if (it != headers_.end()) {
        it->second.append(",").append(value);
        return true;
      }
    }
    break;
  }
  // The name is stored in table spelling, and lookups still match any case through the map's
  // comparator.
  headers_.emplace(CanonicalHttpHeader(name), std::string(value));
  return true;
}

void CHttpMessage::RemoveHeader(std::string_view name) {
  auto range = headers_.equal_range(name);
  headers_.erase(range.first, range.second);
}

bool CHttpMessage::HasHeader(std::string_view name) const {
  return headers_.find(name) != headers_.end();
}

std::string CHttpMessage::GetHeader(std::string_view name) const {
  auto it = headers_.find(name);
  // Empty text is returned both when the header is absent and when its value is empty; HasHeader
  // tells the two apart.
  return it != headers_.end() ? it->second : std::string();
}

std::vector<std::string> CHttpMessage::GetHeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  auto range = headers_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    values.push_back(it->second);
  return values;
}

void CHttpMessage::WriteHeaders(std::string* out) const {
  for (const auto& [name, value] : headers_) {
    out->append(name).append(": ").append(value).append("\r\n");
  }
  // The empty line ends the block even when there are no headers.
  out->append("\r\n");
}

std::string CHttpMessage::ToWireText() const {
  std::string text;
  WriteLeader(&text);
  WriteHeaders(&text);
  return text;
}

std::string CHttpMessage::ToLogText() const {
  std::string text;
  WriteLogLeader(&text);
  WriteHeaders(&text);
  return text;
}

} // namespace vod
