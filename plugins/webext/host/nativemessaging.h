// The native-messaging framing between a browser extension and this host: each
// message is a 32-bit length in the machine's byte order followed by that many
// bytes of UTF-8 JSON. What comes from the browser is length-checked and
// capped before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vod {

class NativeMessaging {
public:
  // The largest message the host accepts: its own protocol needs only a few
  // bytes.
  static constexpr size_t kMaxInboundBytes = 64 * 1024;
  // The browser refuses larger messages from a host.
  static constexpr size_t kMaxOutboundBytes = 1024 * 1024;

  enum class Status {
    kMessage, // *message holds one message's bytes
    kEnd,     // the browser closed the channel between messages
    kError,   // *error says what was wrong; the conversation is over
  };

  // `in` and `out` are borrowed descriptors (standard input and output).
  NativeMessaging(int in, int out) : in_(in), out_(out) {}

  // Reads one whole message; blocks. One reader thread.
  Status Read(std::string* message, std::string* error);
  // Writes one message whole; false when it is too long or the channel is
  // gone. Callers serialise writes.
  bool Write(std::string_view message);

private:
  // Reads exactly `len` bytes; the count read before end-of-file or an error.
  size_t ReadFull(void* buf, size_t len);

  int in_;
  int out_;
};

} // namespace vod
