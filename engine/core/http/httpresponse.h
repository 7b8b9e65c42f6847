// An HTTP response: the common record plus status code and reason.
//
// Written leader: "HTTP/<version> <code> <reason>\r\n". Log leader:
// "HTTP/<version> <code>" and " <reason>" only when the reason is not empty.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/http/httpmessage.h"

namespace vod {

class CHttpResponse : public CHttpMessage {
public:
  // The longest reason text kept from a received leader; the rest is dropped.
  static constexpr size_t kMaxReasonLength = 255;

  CHttpResponse() = default;
  CHttpResponse(const CHttpResponse&) = default;
  CHttpResponse& operator=(const CHttpResponse&) = default;

  int status() const { return status_; }
  // Sets the code and the table's reason for it ("No Describe" if unknown).
  void set_status(int code);
  const std::string& reason() const { return reason_; }

  void WriteLeader(std::string* out) const override;
  // Accepts "HTTP/1.<0|1> <code> <reason>". The reason keeps at most
  // kMaxReasonLength characters and may be empty (a valid answer of many
  // servers).
  bool ParseLeader(std::string_view line) override;

protected:
  void WriteLogLeader(std::string* out) const override;

private:
  int status_ = 500;
  std::string reason_ = HttpStatusReason(500);
};

} // namespace vod
