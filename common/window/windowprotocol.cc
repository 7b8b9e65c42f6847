/*
 * Turns window requests and replies into little-endian byte vectors in the layout the header
 * describes, and builds the per-user abstract socket address of a window class. Each encoder
 * appends fields through small Put helpers that grow the vector and store in place, and refuses
 * content over the size limits. Each decoder checks the length before every load and rejects
 * missing or trailing bytes, so a malformed datagram gives nothing instead of a partial record.
 */
#include "common/window/windowprotocol.h"

#include <cstddef>
#include <cstring>
#include <unistd.h>

#include "engine/base/byteorder.h"

namespace vod {
namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  const size_t at = out.size();
  out.resize(at + 2);
  StoreLE16(out.data() + at, v);
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  StoreLE32(out.data() + at, v);
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  StoreLE64(out.data() + at, v);
}

} // namespace

bool MakeWindowAddress(const std::string& class_name, sockaddr_un* addr, socklen_t* len) {
  if (class_name.empty() || class_name.size() > kMaxClassNameBytes ||
      class_name.find('\0') != std::string::npos)
    return false;
  // For uid 1000 and class "Host" this is "tarsel/1000/Host"; at most 7 + 10 + 1 + 64 = 82 bytes,
  // which with the leading NUL fits in sun_path.
  const std::string name = "tarsel/" + std::to_string(geteuid()) + "/" + class_name;
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // sun_path[0] stays NUL: an abstract name, gone with the last socket, no file.
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

std::optional<std::vector<uint8_t>> EncodeWindowRequest(const WindowRequest& request) {
  std::vector<uint8_t> out;
  // Byte 0 is the kind and bytes 1 to 4 the target, so every payload starts at kRequestHeaderBytes
  // (5).
  out.push_back(static_cast<uint8_t>(request.kind));
  PutU32(out, request.target);
  switch (request.kind) {
  case WindowRequestKind::kQueryChildren:
    break;
  case WindowRequestKind::kCopyData:
    if (request.copy_data.size() > kMaxCopyDataBytes)
      return std::nullopt;
    PutU64(out, request.copy_tag);
    out.insert(out.end(), request.copy_data.begin(), request.copy_data.end());
    break;
  case WindowRequestKind::kMessage:
    PutU32(out, request.message);
    PutU64(out, request.wparam);
    // Sent as its two's-complement bits; -1 travels as all ones and the decoder casts it back to
    // -1.
    PutU64(out, static_cast<uint64_t>(request.lparam));
    break;
  default:
    return std::nullopt;
  }
  return out;
}

std::optional<WindowRequest> DecodeWindowRequest(std::span<const uint8_t> d) {
  // At least 5 bytes makes reading kind and target safe; the upper bound keeps copy data within
  // kMaxCopyDataBytes.
  if (d.size() < kRequestHeaderBytes || d.size() > kMaxRequestBytes)
    return std::nullopt;
  WindowRequest r;
  // Any byte is cast; a value outside the enum matches no case and falls through to the final
  // nullopt.
  r.kind = static_cast<WindowRequestKind>(d[0]);
  r.target = LoadLE32(d.data() + 1);
  switch (r.kind) {
  case WindowRequestKind::kQueryChildren:
    if (d.size() != kRequestHeaderBytes)
      return std::nullopt;
    return r;
  case WindowRequestKind::kCopyData:
    if (d.size() < kCopyDataHeaderBytes)
      return std::nullopt;
    r.copy_tag = LoadLE64(d.data() + kRequestHeaderBytes);
    r.copy_data.assign(d.begin() + kCopyDataHeaderBytes, d.end());
    return r;
  case WindowRequestKind::kMessage:
    if (d.size() != kMessageRequestBytes)
      return std::nullopt;
    // Message at offset 5, wparam at 9, lparam at 17, ending at 25, which is exactly
    // kMessageRequestBytes.
    r.message = LoadLE32(d.data() + 5);
    r.wparam = LoadLE64(d.data() + 9);
    r.lparam = static_cast<int64_t>(LoadLE64(d.data() + 17));
    return r;
  }
  return std::nullopt;
}

std::vector<uint8_t> EncodeResultReply(WindowReplyStatus status, int64_t result) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(status));
  PutU64(out, static_cast<uint64_t>(result));
  return out;
}

std::optional<std::pair<WindowReplyStatus, int64_t>> DecodeResultReply(std::span<const uint8_t> d) {
  // A status byte above kTooLarge (3) or any length other than 9 is not a result reply.
  if (d.size() != kResultReplyBytes || d[0] > static_cast<uint8_t>(WindowReplyStatus::kTooLarge))
    return std::nullopt;
  return std::make_pair(static_cast<WindowReplyStatus>(d[0]),
                        static_cast<int64_t>(LoadLE64(d.data() + 1)));
}

std::optional<std::vector<uint8_t>> EncodeChildrenReply(const std::vector<ChildWindowText>& kids) {
  if (kids.size() > kMaxChildWindows)
    return std::nullopt;
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(WindowReplyStatus::kOk));
  // Fits one byte since the count was checked against kMaxChildWindows (16).
  out.push_back(static_cast<uint8_t>(kids.size()));
  for (const ChildWindowText& k : kids) {
    if (k.text.size() > kMaxWindowTextBytes)
      return std::nullopt;
    PutU32(out, k.id);
    PutU16(out, static_cast<uint16_t>(k.text.size()));
    out.insert(out.end(), k.text.begin(), k.text.end());
  }
  return out;
}

std::optional<std::vector<ChildWindowText>> DecodeChildrenReply(std::span<const uint8_t> d) {
  // A 9-byte result reply carrying an error status also yields nothing here, since its first byte
  // is not kOk.
  if (d.size() < 2 || d[0] != static_cast<uint8_t>(WindowReplyStatus::kOk))
    return std::nullopt;
  const size_t count = d[1];
  if (count > kMaxChildWindows)
    return std::nullopt;
  std::vector<ChildWindowText> kids;
  size_t at = 2;
  for (size_t i = 0; i < count; ++i) {
    // at never passes d.size(), so the subtraction cannot wrap; 6 is the u32 id plus the u16
    // length.
    if (d.size() - at < 6)
      return std::nullopt;
    ChildWindowText k;
    k.id = LoadLE32(d.data() + at);
    const size_t len = LoadLE16(d.data() + at + 4);
    at += 6;
    if (len > kMaxWindowTextBytes || d.size() - at < len)
      return std::nullopt;
    k.text.assign(reinterpret_cast<const char*>(d.data() + at), len);
    at += len;
    kids.push_back(std::move(k));
  }
  // Bytes left after the last child make the whole reply malformed.
  if (at != d.size())
    return std::nullopt;
  return kids;
}

} // namespace vod
