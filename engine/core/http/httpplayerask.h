// What a player's request asks of a file, read from its decoded path (the
// "start" parameter) and its Range header, given the file's extension: the
// part of HttpAnswerAsk that comes from the player.
//
// "start" is a file byte for FLV files (a seek only when not 0), seconds
// (with fractions) for MP4 files (a seek when above 0), and a plain file byte
// otherwise. A Range on a seek names bytes of the answer; without a seek it
// names file bytes.
//
// Pure: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/http/httpanswerplan.h"
#include "engine/core/http/httpquery.h"

namespace vod {

struct HttpPlayerAsk {
  std::string start_text; // the "start" value as written; empty when absent
  HttpSeek seek = HttpSeek::kNone;
  HttpRangeKind range_kind = HttpRangeKind::kNone;
  uint64_t start = 0;     // as HttpAnswerAsk::start
  uint64_t end = 0;       // kFileBytes: the Range's end (0 = open)
  ByteRange answer_range; // kAnswerBytes: the Range on the answer

  // Reads `path` (the request path, URL-decoded), `extension` (lower case,
  // HttpQuery::Extension of the channel path) and `range_header` (empty when
  // absent).
  static HttpPlayerAsk Read(std::string_view path, std::string_view extension,
                            std::string_view range_header);
};

} // namespace vod
