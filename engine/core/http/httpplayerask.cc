/*
 * Builds an HttpPlayerAsk from the decoded path, the extension and the Range header. A "start"
 * value decides whether there is a seek, and the seek decides whether a Range names answer bytes
 * or file bytes.
 */
#include "engine/core/http/httpplayerask.h"

#include <cstdlib>

namespace vod {

HttpPlayerAsk HttpPlayerAsk::Read(std::string_view path, std::string_view extension,
                                  std::string_view range_header) {
  HttpPlayerAsk ask;
  ask.start_text = HttpQuery::Value(path, "start");
  if (!ask.start_text.empty()) {
    // MP4 starts are seconds with fractions; the byte value only tells 0.
    const double as_number = std::strtod(ask.start_text.c_str(), nullptr);
    // Text made only of digits parses exactly. Other text falls back to strtod truncated, so
    // "12.5" gives 12, while negatives, "abc" and values of 1.8e19 or more give 0.
    ask.start =
        HttpQuery::ParseU64(ask.start_text)
            .value_or(static_cast<uint64_t>(as_number > 0 && as_number < 1.8e19 ? as_number : 0));
    if (extension == "mp4" && as_number > 0) {
      ask.start = 0;
      ask.seek = HttpSeek::kMp4;
    } else if (ask.start != 0 && extension == "flv") {
      ask.seek = HttpSeek::kFlv;
    }
    if (ask.seek != HttpSeek::kNone && !range_header.empty()) {
      ask.range_kind = HttpRangeKind::kAnswerBytes;
      ask.answer_range = HttpQuery::ParseRange(range_header);
    }
  } else if (!range_header.empty()) {
    ask.range_kind = HttpRangeKind::kFileBytes;
    const ByteRange range = HttpQuery::ParseRange(range_header);
    ask.start = range.start;
    ask.end = range.end;
  }
  return ask;
}

} // namespace vod
