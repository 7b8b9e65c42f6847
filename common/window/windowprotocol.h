// What travels over a window's socket: one request per datagram (the socket
// is SOCK_SEQPACKET, so datagram boundaries are kept) and one reply to it.
// Integers are little-endian.
//
//   request   u8 kind, u32 target child id (0 = the window itself), then
//             kQueryChildren: nothing
//             kCopyData:      u64 tag (dwData), the bytes (the rest of the datagram)
//             kMessage:       u32 message number, u64 wparam, i64 lparam
//   reply     u8 status, then
//             to kQueryChildren: u8 count, count x (u32 id, u16 length, text)
//             to the others:     i64 result
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>
#include <vector>

namespace vod {

// Longest window class name (it becomes part of a socket name).
inline constexpr size_t kMaxClassNameBytes = 64;
// Largest WM_COPYDATA payload a window accepts.
inline constexpr size_t kMaxCopyDataBytes = 64 * 1024;
// Longest window text (the Windows limit of a title buffer, less the NUL).
inline constexpr size_t kMaxWindowTextBytes = 259;
// Most child windows one window reports.
inline constexpr size_t kMaxChildWindows = 16;

inline constexpr size_t kRequestHeaderBytes = 5;
inline constexpr size_t kCopyDataHeaderBytes = kRequestHeaderBytes + 8;
inline constexpr size_t kMessageRequestBytes = kRequestHeaderBytes + 4 + 8 + 8;
// The largest request datagram; a bigger one is refused as too large.
inline constexpr size_t kMaxRequestBytes = kCopyDataHeaderBytes + kMaxCopyDataBytes;
inline constexpr size_t kResultReplyBytes = 1 + 8;

// The socket name of the windows of class `class_name` for this user:
// "@tarsel/<uid>/<class>" in the abstract namespace (of the current network
// namespace). False when the class name is empty, has a NUL or is longer than
// kMaxClassNameBytes.
bool MakeWindowAddress(const std::string& class_name, sockaddr_un* addr, socklen_t* len);

enum class WindowRequestKind : uint8_t { kQueryChildren = 1, kCopyData = 2, kMessage = 3 };

enum class WindowReplyStatus : uint8_t {
  kOk = 0,
  kNoSuchWindow = 1, // the target child id does not exist
  kMalformed = 2,    // the request could not be decoded
  kTooLarge = 3,     // the request was longer than kMaxRequestBytes
};

struct WindowRequest {
  WindowRequestKind kind = WindowRequestKind::kQueryChildren;
  uint32_t target = 0;
  uint32_t message = 0;           // kMessage
  uint64_t wparam = 0;            // kMessage
  int64_t lparam = 0;             // kMessage
  uint64_t copy_tag = 0;          // kCopyData
  std::vector<uint8_t> copy_data; // kCopyData, at most kMaxCopyDataBytes
};

struct ChildWindowText {
  uint32_t id = 0;
  std::string text; // at most kMaxWindowTextBytes
};

// Encoders refuse (nothing) what a decoder would refuse: copy data over
// kMaxCopyDataBytes, texts over kMaxWindowTextBytes, more than kMaxChildWindows.
std::optional<std::vector<uint8_t>> EncodeWindowRequest(const WindowRequest& request);
std::optional<WindowRequest> DecodeWindowRequest(std::span<const uint8_t> datagram);

std::vector<uint8_t> EncodeResultReply(WindowReplyStatus status, int64_t result);
// Nothing when the datagram is not a result reply; else status and result.
std::optional<std::pair<WindowReplyStatus, int64_t>>
DecodeResultReply(std::span<const uint8_t> datagram);

std::optional<std::vector<uint8_t>> EncodeChildrenReply(const std::vector<ChildWindowText>& kids);
// Nothing when the datagram is malformed or its status is not kOk.
std::optional<std::vector<ChildWindowText>> DecodeChildrenReply(std::span<const uint8_t> datagram);

} // namespace vod
