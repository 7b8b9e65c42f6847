// A file system a test mounts for itself (as root): a small tmpfs to fill
// up, or a read-only view of a folder. Unmounted when it goes.
//
//   std::string why;
//   auto fs = test::ScratchMount::Tmpfs(dir + "/.zqcache", 12 << 20, &why);
//   if (!fs) GTEST_SKIP() << why;
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vod::test {

class ScratchMount {
public:
  // A tmpfs of `bytes` at `dir` (created when missing). Null with the reason
  // in *why when not root or the mount fails.
  static std::unique_ptr<ScratchMount> Tmpfs(const std::string& dir, uint64_t bytes,
                                             std::string* why);
  // `source` seen read-only at `dir` (created when missing).
  static std::unique_ptr<ScratchMount> ReadOnlyBind(const std::string& source,
                                                    const std::string& dir, std::string* why);
  ~ScratchMount(); // lazy unmount
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  const std::string& dir() const { return dir_; }
  // Writes a file of zeros into the mount until the file system is full
  // (leaving `leave` bytes free); returns the bytes written.
  uint64_t Fill(const std::string& name, uint64_t leave = 0) const;

private:
  explicit ScratchMount(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

} // namespace vod::test
