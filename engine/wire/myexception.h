// The one exception type of the engine: thrown by a packet or buffer reader
// that runs past its data, and caught per packet by the module that reads it.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vod {

// The text a packet reader throws when the bytes it needs are not there.
inline constexpr const char* kPacketCheckBytesError = "packet check bytes error\n";

class CMyException : public std::exception {
public:
  explicit CMyException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

private:
  std::string text_;
};

} // namespace vod
