/*
 * Bounded whole-file reads, writes that survive a crash, and small path helpers over raw POSIX
 * calls. WriteFileAtomic writes a temporary file beside the target, flushes it, renames it over
 * the target and then uses SyncDir on DirOf(path) so the rename reaches the disk. The read and
 * write loops both retry on EINTR.
 */
#include "updater/fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod {

bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* out,
                   std::string* error) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr)
      *error = path + ": " + std::strerror(errno);
    return false;
  }
  char block[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      if (error != nullptr)
        *error = path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0)
      break;
    // Checked before appending, so *out never exceeds max_bytes: with a limit of 10000, a block of
    // 8192 followed by one of 2000 is refused.
    if (out->size() + static_cast<size_t>(n) > max_bytes) {
      if (error != nullptr)
        *error = path + ": larger than " + std::to_string(max_bytes) + " bytes";
      ok = false;
      break;
    }
    out->append(block, static_cast<size_t>(n));
  }
  close(fd);
  // A failure always leaves *out empty.
  if (!ok)
    out->clear();
  return ok;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The pid suffix keeps two processes writing the same path from sharing a temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return false;
  // fchmod because the mode given to open is reduced by the umask.
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is released on every path.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename lasts only once the folder is flushed; false here means path already holds the new
  // data.
  return SyncDir(DirOf(path));
}

bool SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

} // namespace vod
