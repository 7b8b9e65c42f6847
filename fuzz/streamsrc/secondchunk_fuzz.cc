// Second chunks from arbitrary bytes: a chunk that parses must write back to
// as many bytes as it came from (the reserved header bytes are written as 0,
// so only those may differ), the written form must read back and write again
// unchanged, and every header rewrite the RTSP session makes must stay inside
// each packet's frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/wire/datapacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  vod::SecondChunk chunk;
  std::string why;
  if (!vod::ParseSecondChunk(bytes, &chunk, &why))
    return 0;
  std::vector<uint8_t> again;
  if (!vod::AppendSecondChunk(chunk, &again) || again.size() != size)
    std::abort();
  vod::SecondChunk reread;
  std::vector<uint8_t> third;
  if (!vod::ParseSecondChunk(again, &reread, &why) || !vod::AppendSecondChunk(reread, &third) ||
      third != again)
    std::abort();
  for (vod::CDataPacket& p : chunk.packets) {
    p.SetSequence(0x1234);
    p.SetTimestamp(0x01020304);
    p.SetChannel(3);
    p.SetKeyframe(true);
    p.SetFrameLength();
    p.SetInterleaveMagic();
    (void)p.Describe();
    if (p.frame().size() + vod::kDataPacketHeaderBytes != p.wire_size())
      std::abort();
  }
  return 0;
}
