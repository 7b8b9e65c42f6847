#include "engine/core/cache/cachefolderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "engine/base/logging.h"

namespace vod {

std::unique_ptr<CacheFolderLock> CacheFolderLock::Acquire(const std::string& folder) {
  const std::string path = folder + "/" + kLockFileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    LOG_ERRNO(LS_ERROR) << "cannot open the cache lock file " << path;
    return nullptr;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK)
      LOG(LS_ERROR) << "the cache folder " << folder
                    << " is in use by another engine; running without a cache";
    else
      LOG_ERRNO(LS_ERROR) << "cannot lock the cache folder " << folder;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<CacheFolderLock>(new CacheFolderLock(fd));
}

CacheFolderLock::~CacheFolderLock() {
  ::close(fd_);
}

} // namespace vod
