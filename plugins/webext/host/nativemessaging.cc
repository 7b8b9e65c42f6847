/*
 * Frames native messages over two borrowed descriptors. Read takes a 4-byte length, checks it,
 * then reads exactly that many bytes. Write builds the length-prefixed frame in one buffer and
 * writes all of it, even across short writes.
 */
#include "plugins/webext/host/nativemessaging.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vod {

size_t NativeMessaging::ReadFull(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = read(in_, p + done, len - done);
    // Interrupted reads are retried; end-of-file or any other error stops the loop with the
    // partial count.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  return done;
}

NativeMessaging::Status NativeMessaging::Read(std::string* message, std::string* error) {
  uint32_t length = 0; // the browser writes it in our own byte order
  const size_t got = ReadFull(&length, sizeof(length));
  // No byte at all is a clean close between messages, while one to three bytes is a truncated
  // header.
  if (got == 0)
    return Status::kEnd;
  if (got < sizeof(length)) {
    *error = "truncated message length";
    return Status::kError;
  }
  // Checked before allocating: a length of 70000 is above 65536 and is refused without its body
  // being read.
  if (length == 0 || length > kMaxInboundBytes) {
    *error = "message length " + std::to_string(length) + " outside 1.." +
             std::to_string(kMaxInboundBytes);
    return Status::kError;
  }
  message->assign(length, '\0');
  if (ReadFull(message->data(), length) != length) {
    *error = "truncated message";
    return Status::kError;
  }
  return Status::kMessage;
}

bool NativeMessaging::Write(std::string_view message) {
  if (message.size() > kMaxOutboundBytes)
    return false;
  const uint32_t length = static_cast<uint32_t>(message.size());
  std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
  frame.append(message);
  size_t done = 0;
  while (done < frame.size()) {
    // A partial write moves `done` forward, and the rest of the frame is written on the next pass.
    const ssize_t n = write(out_, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

} // namespace vod
