// An HTTP request: the common record plus method and path.
//
// The path is kept exactly as received (not decoded). Written leader:
// "<METHOD> <path> HTTP/<version>\r\n".
#pragma once

#include <string>
#include <string_view>

#include "engine/core/http/httpmessage.h"

namespace vod {

class CHttpRequest : public CHttpMessage {
public:
  CHttpRequest() = default;
  CHttpRequest(const CHttpRequest&) = default;
  CHttpRequest& operator=(const CHttpRequest&) = default;

  // Method table index; GET by default.
  int method() const { return method_; }
  // Returns false (and keeps the old method) for an index outside the table.
  bool set_method(int index);
  const std::string& path() const { return path_; }
  // Returns false (and keeps the old path) when `path` holds CR or LF.
  bool set_path(std::string_view path);

  void WriteLeader(std::string* out) const override;
  // Accepts "<method> <path> HTTP/<major>.<minor>" where the method word is in
  // the method table (any case), the path is one word, the major is 1 and the
  // minor 0 or 1; anything after the minor number is ignored.
  bool ParseLeader(std::string_view line) override;

private:
  int method_ = kHttpGet;
  std::string path_;
};

} // namespace vod
