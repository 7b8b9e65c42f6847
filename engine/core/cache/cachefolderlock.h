// An exclusive advisory lock on a cache folder, held while a store has the
// folder open.
//
// The store's environment is private to one process: two engines writing the
// same files would corrupt them. The lock is an flock() on "zqcache.lock" in
// the folder, so it is released by the kernel when the holder dies (kill -9
// included) and conflicts between two opens in one process as well.
#pragma once

#include <memory>
#include <string>

namespace vod {

class CacheFolderLock {
public:
  static constexpr const char* kLockFileName = "zqcache.lock";

  // Takes the lock without waiting; null when another holder has it or the
  // lock file cannot be opened, with the reason in *reason when given, else
  // in the log. Any thread.
  static std::unique_ptr<CacheFolderLock> Acquire(const std::string& folder,
                                                  std::string* reason = nullptr);
  ~CacheFolderLock();
  CacheFolderLock(const CacheFolderLock&) = delete;
  CacheFolderLock& operator=(const CacheFolderLock&) = delete;

private:
  explicit CacheFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

} // namespace vod
