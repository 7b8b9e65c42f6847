// The HTTP session's reading of a player's request and of a file's stored
// meta record, up to the answer it plans: the input is the request path, a
// NUL, the Range header, a NUL, the meta chunk's bytes. Whatever a player
// asks and whatever the cache holds, every write the plan makes must lie
// within the seek head and the chunk it slices.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/cache/cacherecords.h"
#include "engine/core/channelurl/channelurl.h"
#include "engine/core/channelurl/urlcoding.h"
#include "engine/core/http/httpanswerplan.h"
#include "engine/core/http/httpplayerask.h"
#include "engine/core/http/httpquery.h"
#include "engine/wire/fileid.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

void CheckSend(const vod::HttpAnswerSend& send, uint64_t head_size, size_t chunk_size) {
  Check(send.head_from <= send.head_to && send.head_to <= head_size);
  Check(send.chunk_from <= send.chunk_to && send.chunk_to <= chunk_size);
}

// The bytes chunk `index` of a file of `file_size` bytes holds.
size_t ChunkSize(uint64_t file_size, uint64_t index) {
  const uint64_t from = (index - 1) * vod::kHttpChunkSize;
  if (index == 0 || from >= file_size)
    return 0;
  return static_cast<size_t>(std::min<uint64_t>(vod::kHttpChunkSize, file_size - from));
}

std::string_view Field(std::string_view* rest) {
  const size_t nul = rest->find('\0');
  const std::string_view field = rest->substr(0, nul);
  *rest = nul == std::string_view::npos ? std::string_view() : rest->substr(nul + 1);
  return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string path = vod::UrlDecode(Field(&rest));
  const std::string_view range = Field(&rest);
  const std::span<const uint8_t> meta(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());

  vod::CChannelURL channel;
  const bool parsed = channel.Parse(vod::HttpQuery::Value(path, "url"), /*lookup=*/false);
  const std::string ext = vod::HttpQuery::Extension(parsed ? channel.path() : path);
  const vod::HttpPlayerAsk player = vod::HttpPlayerAsk::Read(path, ext, range);
  Check(player.range_kind != vod::HttpRangeKind::kAnswerBytes ||
        player.seek != vod::HttpSeek::kNone);

  const std::optional<vod::MetaRecord> record = vod::DecodeMetaRecord(meta);
  if (!record)
    return 0;
  Check(record->content_type.size() + 24 <= meta.size());
  vod::HttpAnswerAsk ask;
  ask.seek = player.seek;
  ask.range_kind = player.range_kind;
  ask.start = player.start;
  ask.end = player.end;
  ask.answer_range = player.answer_range;
  ask.file_size = record->file_size;
  ask.content_type = vod::HttpAnswerPlan::MediaTypeFor(ext);
  if (ask.range_kind == vod::HttpRangeKind::kFileBytes)
    ask.end = vod::HttpAnswerPlan::ClampRangeEnd(ask.end, ask.file_size);
  // A seek head as the media code might write it, sized from the record.
  vod::HttpAnswerHead head;
  if (ask.seek != vod::HttpSeek::kNone) {
    head.size = record->chunk_count % 4096;
    if (ask.seek == vod::HttpSeek::kMp4) {
      head.source_start = std::min<uint64_t>(record->fetch_time, ask.file_size);
      head.source_end = ask.file_size;
    }
  }
  const vod::HttpAnswerPlan plan = vod::HttpAnswerPlan::Make(ask, head);
  switch (plan.kind()) {
  case vod::HttpAnswerPlan::Kind::kRefused:
    return 0;
  case vod::HttpAnswerPlan::Kind::kEmpty:
  case vod::HttpAnswerPlan::Kind::kHeadOnly:
    CheckSend(plan.Whole(), head.size, 0);
    return 0;
  case vod::HttpAnswerPlan::Kind::kStream:
    break;
  }
  Check(plan.src_start() <= plan.src_end());
  const uint64_t first = plan.first_chunk();
  const size_t first_size = ChunkSize(ask.file_size, first);
  CheckSend(plan.First(first_size), head.size, first_size);
  const uint64_t last = std::min<uint64_t>(plan.last_chunk(), UINT32_MAX);
  if (last > first) {
    const size_t last_size = ChunkSize(ask.file_size, last);
    CheckSend(plan.Later(static_cast<vod::ChunkIndex>(last), last_size, last_size / 2), head.size,
              last_size);
  }
  return 0;
}
