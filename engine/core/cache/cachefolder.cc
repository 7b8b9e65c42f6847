/*
 * Works out where the cache folder goes and prepares it, using stat, statvfs, access and
 * /proc/mounts. Choose takes a configured parent first. Otherwise it has ListCandidates gather the
 * home folder and the local writable mount points, and lets Pick choose among them. When none
 * qualifies it falls back to the home or working folder. Create then makes the folder, checks its
 * owner and narrows it to mode 0700, while Space and DefaultReserve tell how much room the cache
 * may fill.
 */
#include "engine/core/cache/cachefolder.h"

#include <filesystem>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/base/logging.h"

namespace vod {

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinFolder(const std::string& parent) {
  // A trailing slash is not doubled: "/home/u/" and "/home/u" give the same folder.
  if (!parent.empty() && parent.back() == '/')
    return parent + CacheFolder::kFolderName;
  return parent + "/" + CacheFolder::kFolderName;
}

std::string HomeFolder() {
  // HOME is used when set and not empty, else the password entry of the real user id; empty when
  // neither gives a folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return {};
}

uint64_t FreeBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0)
    return 0;
  // f_bavail counts only the blocks open to unprivileged users, times the fragment size in bytes;
  // a failed statvfs reads as 0, which Pick never chooses.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// /proc/mounts writes blanks, tabs, newlines and backslashes as \ooo.
std::string DecodeMountField(std::string_view field) {
  const auto is_octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash is decoded only when three octal digits follow: "\040" becomes (4 << 3) = 32, a
    // blank, while a short or non-octal sequence is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(i + 1) && is_octal(i + 2) &&
        is_octal(i + 3)) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

bool IsLocalFsType(const std::string& type) {
  return type == "ext2" || type == "ext3" || type == "ext4" || type == "xfs" || type == "btrfs" ||
         type == "f2fs";
}

bool HasRwOption(const std::string& options) {
  std::istringstream in(options);
  std::string opt;
  // Options are split on commas and compared whole, so only an exact "rw" entry counts.
  while (std::getline(in, opt, ','))
    if (opt == "rw")
      return true;
  return false;
}

} // namespace

std::string CacheFolder::Choose(const std::string& configured_parent) {
  if (!configured_parent.empty())
    return JoinFolder(configured_parent);
  if (std::optional<std::string> parent = Pick(ListCandidates()))
    return JoinFolder(*parent);
  const std::string home = HomeFolder();
  return JoinFolder(home.empty() ? std::string(".") : home);
}

std::optional<std::string> CacheFolder::Pick(const std::vector<CacheFolderCandidate>& candidates) {
  // A folder that already holds a cache is taken whatever its free space.
  for (const CacheFolderCandidate& c : candidates)
    if (c.has_cache)
      return c.parent;
  const CacheFolderCandidate* best = nullptr;
  for (const CacheFolderCandidate& c : candidates) {
    const uint64_t best_free = best == nullptr ? 0 : best->free_bytes;
    // Strictly greater: the first of equal candidates stays, and a candidate with 0 free bytes can
    // never beat the starting 0, so it is never picked.
    if (c.free_bytes > best_free)
      best = &c;
  }
  if (best == nullptr)
    return std::nullopt;
  return best->parent;
}

std::vector<std::string> CacheFolder::LocalMountPoints(std::string_view proc_mounts) {
  std::vector<std::string> points;
  std::istringstream in{std::string(proc_mounts)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, point, type, options;
    // Lines with fewer than four fields are skipped; only the mount point is decoded, after the
    // type and option checks.
    if (!(fields >> device >> point >> type >> options))
      continue;
    if (IsLocalFsType(type) && HasRwOption(options))
      points.push_back(DecodeMountField(point));
  }
  return points;
}

std::vector<CacheFolderCandidate> CacheFolder::ListCandidates() {
  std::vector<std::string> parents;
  if (std::string home = HomeFolder(); !home.empty())
    parents.push_back(home);
  std::ifstream mounts("/proc/mounts");
  std::stringstream text;
  // If /proc/mounts cannot be read, the text is empty and the candidates come from the home folder
  // alone.
  text << mounts.rdbuf();
  for (std::string& point : LocalMountPoints(text.str()))
    parents.push_back(std::move(point));

  std::vector<CacheFolderCandidate> candidates;
  for (const std::string& parent : parents) {
    CacheFolderCandidate c;
    c.parent = parent;
    // has_cache only checks that the folder exists; its contents are not looked at.
    c.has_cache = IsFolder(JoinFolder(parent));
    // A folder we may not write into cannot hold a new cache.
    c.free_bytes = ::access(parent.c_str(), W_OK) == 0 ? FreeBytes(parent) : 0;
    candidates.push_back(std::move(c));
  }
  return candidates;
}

bool CacheFolder::Create(const std::string& folder, std::string* reason) {
  // A folder named by the settings may not exist yet: make its parents too.
  std::error_code ec;
  // An existing folder is not an error here; a path that exists but is a file is caught by the
  // IsFolder check below.
  std::filesystem::create_directories(folder, ec);
  std::string why;
  if (ec)
    why = "cannot create the cache folder " + folder + ": " + ec.message();
  else if (!IsFolder(folder))
    why = "the cache folder " + folder + " is not a folder";
  // The cache holds the learner's viewing history: only its owner may look
  // in, and a folder someone else made (and could read or replace files in)
  // is not ours to use.
  struct stat st {};
  // Ownership is checked against the effective user id. A folder we own with other mode bits, such
  // as 0755, is changed to 0700, and it is refused only when chmod fails.
  if (why.empty() && (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid()))
    why = "the cache folder " + folder + " belongs to another user: not used";
  else if (why.empty() && (st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    why = "cannot make the cache folder " + folder + " private: " + std::strerror(errno);
  if (why.empty())
    return true;
  // With no reason pointer the message goes to the error log, so each failure is reported in
  // exactly one place.
  if (reason != nullptr)
    *reason = why;
  else
    LOG(LS_ERROR) << why;
  return false;
}

std::optional<FolderSpace> CacheFolder::Space(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0)
    return std::nullopt;
  return FolderSpace{static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                     static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

uint64_t CacheFolder::DefaultReserve(uint64_t total_bytes) {
  // 5 % of the total, capped at 10^9 bytes: a 100 GB file system reserves 1 GB, and an 8 GB one
  // reserves 400 MB.
  constexpr uint64_t kMaxReserve = 1000000000ull;
  return std::min(total_bytes / 20, kMaxReserve);
}

} // namespace vod
