/*
 * Builds and frames stream-source messages, writes the HTTP GET head sent before each one, finds
 * an HTTP head in received bytes, and reads or writes little-endian body fields. Both framers only
 * look at bytes already buffered and report kNeedMore until a whole unit is there, so a caller can
 * retry as more bytes arrive. The body buffer checks the remaining length before each read, so a
 * short body throws instead of moving the position.
 */
#include "engine/wire/sourcemessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/base/byteorder.h"
#include "engine/wire/myexception.h"

namespace vod {

const char* SourceMsgTypeName(uint8_t type) {
  switch (type) {
  case kSrcRequestMeta:
    return "Requset Meta";
  case kSrcReturnMeta:
    return "Return Meta";
  case kSrcRequestData:
    return "Requset DATA";
  case kSrcReturnData:
    return "Return DATA";
  case kSrcDataFail:
    return "Data fail";
  case kSrcPeerJoin:
    return "Peer Join";
  case kSrcJoinAllow:
    return "Join Allow";
  case kSrcJoinReject:
    return "Join reject";
  case kSrcResetRequest:
    return "Reset request";
  case kSrcByeRequest:
    return "Bye request";
  // Types with no case here, such as kSrcRedirect and kSrcAlive, also fall through to "Unknown".
  default:
    return "Unknown";
  }
}

SourceFrame PeekSourceMessage(std::span<const uint8_t> bytes, uint32_t max_body,
                              SourceMsgHeader* header) {
  if (bytes.size() < kSourceMsgHeaderBytes)
    return SourceFrame::kNeedMore;
  // Decoded into a local copy so that *header changes only when a whole message is found.
  SourceMsgHeader h;
  std::memcpy(h.file.bytes.data(), bytes.data(), h.file.bytes.size());
  h.type = bytes[16];
  h.body_length = LoadLE32(bytes.data() + 17);
  // The cap is checked before the buffered length, so an oversized length is refused at once
  // instead of waiting for bytes that never come. For example, a 9 MiB length against the 8 MiB
  // cap gives kTooLarge with only 21 bytes buffered.
  if (h.body_length > max_body)
    return SourceFrame::kTooLarge;
  // Cannot underflow because at least 21 bytes are buffered here. With 30 bytes buffered and
  // body_length 10, 9 < 10 gives kNeedMore.
  if (bytes.size() - kSourceMsgHeaderBytes < h.body_length)
    return SourceFrame::kNeedMore;
  *header = h;
  return SourceFrame::kMessage;
}

std::vector<uint8_t> BuildSourceMessage(const FileId& file, uint8_t type,
                                        std::span<const uint8_t> body) {
  // Sized once: growing a header-sized vector by the body trips GCC 12's
  // -Warray-bounds at -O2 and above.
  std::vector<uint8_t> out(kSourceMsgHeaderBytes + body.size());
  std::memcpy(out.data(), file.bytes.data(), file.bytes.size());
  out[16] = type;
  StoreLE32(out.data() + 17, static_cast<uint32_t>(body.size()));
  if (!body.empty())
    std::memcpy(out.data() + kSourceMsgHeaderBytes, body.data(), body.size());
  return out;
}

std::string SourceRequestHead(std::string_view path, std::string_view host_ip,
                              uint32_t message_bytes) {
  std::string head = "GET ";
  head.append(path);
  head += " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/11.0.5721.5145\r\nHost: ";
  head.append(host_ip);
  head += "\r\nPragma: version11-enabled=1\r\nPragma: xPlayStrm=1\r\n"
          "Pragma: client-id=617531204\r\nConnection: Keep-Alive\r\nContent-Length: ";
  head += std::to_string(message_bytes);
  head += "\r\n\r\n";
  return head;
}

HttpHead FindHttpHead(std::span<const uint8_t> bytes, std::string_view start, size_t* head_bytes) {
  if (bytes.empty())
    return HttpHead::kNeedMore;
  // Only the buffered part of `start` is compared, so a partial head such as "HT" against "HTTP/"
  // still matches and gives kNeedMore, not kNone.
  const size_t prefix = std::min(bytes.size(), start.size());
  if (std::memcmp(bytes.data(), start.data(), prefix) != 0)
    return HttpHead::kNone;
  static constexpr char kEnd[] = "\r\n\r\n";
  // The end marker must lie within the first 8192 bytes. For "HTTP/1.0 200\r\n\r\n", found is at
  // 12, so *head_bytes becomes 16.
  const size_t window = std::min(bytes.size(), kMaxSourceHttpHead);
  const auto* begin = bytes.data();
  const auto* found = std::search(begin, begin + window, kEnd, kEnd + 4);
  if (found != begin + window) {
    *head_bytes = static_cast<size_t>(found - begin) + 4;
    return HttpHead::kComplete;
  }
  return bytes.size() >= kMaxSourceHttpHead ? HttpHead::kTooLong : HttpHead::kNeedMore;
}

uint16_t CSourceMsgBuffer::ReadUInt16() {
  // The throw comes before pos_ moves, which keeps the position unchanged on failure.
  if (remaining() < 2)
    throw CMyException(kPacketCheckBytesError);
  const uint16_t v = LoadLE16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

uint32_t CSourceMsgBuffer::ReadUInt32() {
  if (remaining() < 4)
    throw CMyException(kPacketCheckBytesError);
  const uint32_t v = LoadLE32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

void CSourceMsgBuffer::Reserve(size_t more) {
  // Growing by at least 128 bytes means a run of 4-byte writes does not reallocate on every call.
  if (data_.capacity() - data_.size() < more)
    data_.reserve(data_.size() + std::max<size_t>(more, 128));
}

void CSourceMsgBuffer::WriteUInt32(uint32_t v) {
  Reserve(4);
  uint8_t b[4];
  StoreLE32(b, v);
  data_.insert(data_.end(), b, b + 4);
}

void CSourceMsgBuffer::WriteBytes(std::span<const uint8_t> bytes) {
  Reserve(bytes.size());
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

} // namespace vod
