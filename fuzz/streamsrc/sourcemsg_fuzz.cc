// Source messages from arbitrary bytes, read the way the stream-source client
// reads its input: an optional HTTP response head, then messages up to the
// body cap, each body read with the buffer's readers (which may only throw
// CMyException) and, for the replies that carry chunks, parsed as chunks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/wire/datapacket.h"
#include "engine/wire/myexception.h"
#include "engine/wire/sourcemessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t head = 0;
  if (vod::FindHttpHead(in, "HTTP/", &head) == vod::HttpHead::kComplete)
    in = in.subspan(head);
  for (;;) {
    vod::SourceMsgHeader h;
    if (vod::PeekSourceMessage(in, vod::kMaxSourceMsgBody, &h) != vod::SourceFrame::kMessage)
      break;
    const std::span<const uint8_t> body = in.subspan(vod::kSourceMsgHeaderBytes, h.body_length);
    in = in.subspan(vod::kSourceMsgHeaderBytes + h.body_length);
    (void)vod::SourceMsgTypeName(h.type);
    vod::CSourceMsgBuffer buffer(body);
    std::string why;
    try {
      switch (h.type) {
      case vod::kSrcJoinAllow:
        buffer.ReadUInt32();
        buffer.ReadUInt32();
        break;
      case vod::kSrcRedirect:
        buffer.ReadUInt16();
        break;
      case vod::kSrcReturnData: {
        buffer.ReadUInt32();
        vod::SecondChunk chunk;
        (void)vod::ParseSecondChunk(body, &chunk, &why);
        break;
      }
      case vod::kSrcReturnMeta: {
        vod::StreamMeta meta;
        (void)vod::ParseMetaBody(body, &meta, &why);
        break;
      }
      default:
        while (buffer.remaining() > 0)
          buffer.ReadUInt16();
      }
    } catch (const vod::CMyException&) {
    }
  }
  return 0;
}
