/*
 * Takes an exclusive, non-blocking flock on a lock file inside the cache folder and holds it as
 * long as the returned object lives; the destructor closes the descriptor, which lets the lock go.
 */
#include "engine/core/cache/cachefolderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/base/logging.h"

namespace vod {

std::unique_ptr<CacheFolderLock> CacheFolderLock::Acquire(const std::string& folder,
                                                          std::string* reason) {
  const auto fail = [reason](std::string why) -> std::unique_ptr<CacheFolderLock> {
    if (reason != nullptr)
      *reason = std::move(why);
    else
      LOG(LS_ERROR) << why;
    return nullptr;
  };
  const std::string path = folder + "/" + kLockFileName;
  int fd;
  // open and flock are retried when a signal interrupts them, so EINTR never counts as a failure.
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail("cannot open the cache lock file " + path + ": " + std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another process holds the lock. The descriptor is closed before either
    // message, so a refused attempt leaves nothing open.
    if (err == EWOULDBLOCK)
      return fail("the cache folder " + folder + " is in use by another engine");
    return fail("cannot lock the cache folder " + folder + ": " + std::strerror(err));
  }
  return std::unique_ptr<CacheFolderLock>(new CacheFolderLock(fd));
}

CacheFolderLock::~CacheFolderLock() {
  ::close(fd_);
}

} // namespace vod
