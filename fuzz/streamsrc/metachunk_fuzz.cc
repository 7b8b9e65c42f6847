// Meta chunks from arbitrary bytes, both as a source's "Return Meta" body and
// as the cached form with its prefix: a body that parses must build back to
// a body that parses to the same fields, and the cached form made from it
// must parse too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/wire/datapacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  vod::StreamMeta meta;
  std::string why;
  (void)vod::ParseMetaChunk(bytes, &meta, &why);
  if (!vod::ParseMetaBody(bytes, &meta, &why))
    return 0;
  for (uint32_t s = 0; s <= meta.chunk_count && s < 64; ++s)
    (void)meta.IsKeyframeSecond(s);
  const std::vector<uint8_t> body = vod::BuildMetaBody(meta);
  vod::StreamMeta again;
  if (body.empty() || !vod::ParseMetaBody(body, &again, &why))
    std::abort();
  if (again.chunk_count != meta.chunk_count || again.sdp != meta.sdp ||
      again.index_table != meta.index_table || again.preroll_ms != meta.preroll_ms ||
      again.header.packets.size() != meta.header.packets.size())
    std::abort();
  const std::vector<uint8_t> cached = vod::MetaChunkFromBody(body);
  if (!vod::ParseMetaChunk(cached, &again, &why))
    std::abort();
  return 0;
}
