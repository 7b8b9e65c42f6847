// The stream-source protocol: messages of a 21-byte header (16-byte file
// identity field, type, u32 body length B, little-endian) and B body bytes,
// each sent towards the source behind an HTTP GET head, and the buffer the
// bodies are read from.
//
// Bodies come from outside: a framer never trusts B beyond the cap it is
// given, and the buffer's readers throw CMyException(kPacketCheckBytesError)
// instead of reading past the body.
//
// Values and free functions; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

enum SourceMsgType : uint8_t {
  kSrcRequestMeta = 160,
  kSrcReturnMeta = 161,
  kSrcRequestData = 162,
  kSrcReturnData = 163,
  kSrcDataFail = 164,
  kSrcPeerJoin = 165,
  kSrcJoinAllow = 166,
  kSrcJoinReject = 167,
  kSrcResetRequest = 168,
  kSrcByeRequest = 169,
  kSrcRedirect = 170,
  kSrcAlive = 174,
};

inline constexpr size_t kSourceMsgHeaderBytes = 21;
// The largest body either side accepts: a second of stream at several tens
// of Mbit/s still fits; anything larger closes the connection.
inline constexpr uint32_t kMaxSourceMsgBody = 8u << 20;
// The largest HTTP head accepted in front of messages.
inline constexpr size_t kMaxSourceHttpHead = 8192;

// The trace name of a type ("Requset Meta", ... "Unknown").
const char* SourceMsgTypeName(uint8_t type);

struct SourceMsgHeader {
  FileId file;
  uint8_t type = 0;
  uint32_t body_length = 0;
};

enum class SourceFrame {
  kNeedMore, // not all of the message is buffered yet
  kMessage,  // *header filled; the message takes 21 + body_length bytes
  kTooLarge, // the body length passes the cap: drop the connection
};

// Looks at the message at the start of `bytes`.
SourceFrame PeekSourceMessage(std::span<const uint8_t> bytes, uint32_t max_body,
                              SourceMsgHeader* header);

// Header + body.
std::vector<uint8_t> BuildSourceMessage(const FileId& file, uint8_t type,
                                        std::span<const uint8_t> body);

// The HTTP request head that goes before each message towards a source:
// path, the source's dotted IP, Content-Length = message bytes.
std::string SourceRequestHead(std::string_view path, std::string_view host_ip,
                              uint32_t message_bytes);

enum class HttpHead {
  kNone,     // the bytes do not start an HTTP head
  kNeedMore, // no bytes yet, or a head has begun without its empty line
  kComplete, // *head_bytes = the head's length through "\r\n\r\n"
  kTooLong,  // no empty line within kMaxSourceHttpHead bytes
};

// Whether `bytes` start with a head beginning with `start` ("HTTP/" from a
// source, "GET " towards one), and where it ends.
HttpHead FindHttpHead(std::span<const uint8_t> bytes, std::string_view start, size_t* head_bytes);

// A message body with a read position. Reads are little-endian.
class CSourceMsgBuffer {
public:
  CSourceMsgBuffer() = default;
  explicit CSourceMsgBuffer(std::span<const uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

  // Throw CMyException(kPacketCheckBytesError) when fewer bytes remain; the
  // position is then unchanged.
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  // Appends at the end (capacity grows by at least 128 bytes).
  void WriteUInt32(uint32_t v);
  void WriteBytes(std::span<const uint8_t> bytes);

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  std::span<const uint8_t> bytes() const { return data_; }
  std::span<const uint8_t> unread() const { return std::span<const uint8_t>(data_).subspan(pos_); }

private:
  void Reserve(size_t more);

  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

} // namespace vod
