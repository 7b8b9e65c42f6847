/*
 * Mounts scratch file systems for tests, either a size-limited tmpfs or a read-only bind of a
 * source directory. The returned object owns the mount and detaches it when destroyed. Fill uses
 * up the free space on a mount, down to a chosen margin.
 */
#include "tests/support/scratchmount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vod::test {
namespace {

// Needs root, and creates `dir` and its parents; an existing directory is not an error.
bool Prepare(const std::string& dir, std::string* why) {
  if (::geteuid() != 0) {
    *why = "mounting a scratch file system needs root";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *why = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  return true;
}

} // namespace

std::unique_ptr<ScratchMount> ScratchMount::Tmpfs(const std::string& dir, uint64_t bytes,
                                                  std::string* why) {
  if (!Prepare(dir, why))
    return nullptr;
  // Asking for 1048576 bytes gives "size=1048576,mode=0755"; the mount is nosuid and nodev.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = "cannot mount a tmpfs at " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(dir));
}

std::unique_ptr<ScratchMount> ScratchMount::ReadOnlyBind(const std::string& source,
                                                         const std::string& dir, std::string* why) {
  if (!Prepare(dir, why))
    return nullptr;
  if (::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = "cannot bind " + source + " at " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  // A bind mount cannot be made read-only in the same call, so the object is made first. If the
  // remount fails, dropping it unmounts the bind.
  auto mount = std::unique_ptr<ScratchMount>(new ScratchMount(dir));
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    *why = "cannot make " + dir + " read-only: " + std::strerror(errno);
    return nullptr;
  }
  return mount;
}

ScratchMount::~ScratchMount() {
  ::umount2(dir_.c_str(), MNT_DETACH);
}

uint64_t ScratchMount::Fill(const std::string& name, uint64_t leave) const {
  const std::string path = dir_ + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return 0;
  const std::vector<char> block(4096, 0);
  uint64_t written = 0;
  // Free space is read again after every write: with leave = 8192 and 10000 bytes free, the write
  // is capped at 1808 bytes. The loop stops when free space is at or below `leave`, or when a stat
  // or write fails.
  for (;;) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0)
      break;
    const uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
    if (free_bytes <= leave)
      break;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), free_bytes - leave));
    const ssize_t done = ::write(fd, block.data(), n);
    if (done <= 0)
      break;
    written += static_cast<uint64_t>(done);
  }
  ::close(fd);
  // Bytes actually written; 0 when the file cannot be opened.
  return written;
}

} // namespace vod::test
