// The ".zqcrc" side file a web site publishes beside each media file: the
// CRC-32 of every 102400-byte data chunk, as consecutive 32-bit
// little-endian values. Value 0 is unused (written as 0); value i belongs to
// data chunk i, which holds file bytes (i-1) x 102400 to i x 102400 - 1 (the
// last chunk may be shorter). The CRC is zlib's (polynomial 0xEDB88320
// reflected, initial and final inversion).
#pragma once

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

class CrcSideFile {
public:
  static constexpr uint32_t kChunkSize = kHttpChunkSize;
  static constexpr const char* kSuffix = ".zqcrc";

  // CRC-32 of `bytes`.
  static uint32_t Crc32(std::span<const uint8_t> bytes);

  // The side file's values for the bytes of `in` (read to its end): value 0
  // and one value per chunk. False with the reason in *error on a read error.
  static bool Compute(std::istream& in, std::vector<uint32_t>* values, std::string* error);

  // The side file's bytes for `values`.
  static std::string Encode(const std::vector<uint32_t>& values);

  // Reads a side file's bytes back into values (a trailing partial value is
  // ignored, as the engine does).
  static std::vector<uint32_t> Decode(std::string_view bytes);

  // Computes the values of `media_path` and writes them to `out_path`
  // (empty: media_path + kSuffix). The file appears whole or not at all: it is
  // written beside the target under a temporary name and renamed, so a web
  // server never hands out half of it. Blocking; any thread.
  static bool Write(const std::string& media_path, const std::string& out_path, std::string* error);

  // Compares `side_path` with the values of `media_path`; the differing
  // value indexes (and a note on a length mismatch) go to *report.
  static bool Check(const std::string& media_path, const std::string& side_path,
                    std::string* report);
};

} // namespace vod
