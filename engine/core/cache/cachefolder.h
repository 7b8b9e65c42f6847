// Where the cache lives: "<parent>/.zqcache".
//
// A configured parent (Settings::cache_dir) wins. Otherwise the candidates are
// the user's home folder, then the mount points of local writable file systems
// (ext2/3/4, xfs, btrfs, f2fs) in /proc/mounts order: the first candidate that
// already holds ".zqcache" is used, else the one with the most free bytes
// available to us (first of equals; never one with 0 free bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

// What statvfs says of the file system under a folder, in bytes.
struct FolderSpace {
  uint64_t free_bytes = 0; // available to us
  uint64_t total_bytes = 0;
};

struct CacheFolderCandidate {
  std::string parent;
  uint64_t free_bytes = 0;
  bool has_cache = false;
};

class CacheFolder {
public:
  static constexpr const char* kFolderName = ".zqcache";

  // The cache folder for this process: the configured parent's folder, or the
  // chosen candidate's; the home folder's (or the working folder's) when no
  // candidate qualifies. Any thread; reads the file system.
  static std::string Choose(const std::string& configured_parent);
  // The choice rule over candidates in order; none when none qualifies.
  static std::optional<std::string> Pick(const std::vector<CacheFolderCandidate>& candidates);
  // Mount points of local writable file systems in the text of /proc/mounts,
  // in order, with the \ooo escapes of that file decoded.
  static std::vector<std::string> LocalMountPoints(std::string_view proc_mounts);
  // Creates the folder (an existing folder is fine). False when it cannot be
  // created or is not a folder, with the reason in *reason when given, else
  // in the log.
  static bool Create(const std::string& folder, std::string* reason = nullptr);
  // The file system's space under `folder`; none when statvfs fails. Any
  // thread.
  static std::optional<FolderSpace> Space(const std::string& folder);
  // The free space the cache leaves on a file system of `total_bytes` when no
  // setting says otherwise: the smaller of 5 % and 1 GB.
  static uint64_t DefaultReserve(uint64_t total_bytes);

private:
  static std::vector<CacheFolderCandidate> ListCandidates();
};

} // namespace vod
