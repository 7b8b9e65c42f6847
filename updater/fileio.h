// Small file helpers of the updater: bounded whole-file reads and writes that
// reach the disk before they count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vod {

// Reads `path` whole into *out. False when it cannot be read or is larger than
// `max_bytes` (then *error, when given, says which).
bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* out,
                   std::string* error = nullptr);

// Writes `data` to a temporary file beside `path` with `mode`, flushes it to
// disk, renames it over `path` and flushes the folder. False (and no temporary
// file left) on any error.
bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Flushes the folder's entries (renames, creations, removals) to disk.
bool SyncDir(const std::string& dir);

// The folder part of `path` (without the trailing "/"), "." when none.
std::string DirOf(const std::string& path);

bool FileExists(const std::string& path);

} // namespace vod
