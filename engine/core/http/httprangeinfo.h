// What the session tells the chunk writer about the byte range it answers.
#pragma once

#include <cstdint>
#include <string>

namespace vod {

struct HttpRangeInfo {
  uint64_t rangeStart = 0;    // first file byte of the response
  uint64_t rangeEnd = 0;      // last file byte of the response (inclusive)
  uint32_t startOffset = 0;   // offset of rangeStart inside its chunk
  uint32_t endOffset = 0;     // offset of rangeEnd inside its chunk (inclusive)
  uint64_t contentLength = 0; // Content-Length (the chunk writer prints the low 32 bits)
  std::string contentType;    // Content-Type
  uint64_t totalSize = 0;     // file size, after "/" in Content-Range
};

} // namespace vod
