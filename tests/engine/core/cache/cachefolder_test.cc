// Choosing and guarding the cache folder.
#include <cstdio>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/cache/cachefolder.h"
#include "engine/core/cache/cachefolderlock.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

// Pick takes candidates of path, free bytes and whether a cache already exists there.
TEST(CacheFolderTest, ChoiceRule) {
  using C = CacheFolderCandidate;
  struct Case {
    const char* name;
    std::vector<C> candidates;
    // nullopt means no folder is chosen.
    std::optional<std::string> chosen;
  } cases[] = {
      {"most free wins", {{"/home/u", 10, false}, {"/data", 50, false}}, "/data"},
      {"first of equals", {{"/home/u", 50, false}, {"/data", 50, false}}, "/home/u"},
      {"an existing cache wins over more space",
       {{"/home/u", 900, false}, {"/data", 5, true}, {"/more", 1, true}},
       "/data"},
      {"never one with 0 free bytes", {{"/home/u", 0, false}, {"/ro", 0, false}}, std::nullopt},
      {"no candidates", {}, std::nullopt},
  };
  // Each case runs on its own; its name is printed on a failure.
  for (const Case& c : cases)
    EXPECT_EQ(CacheFolder::Pick(c.candidates), c.chosen) << c.name;
}

TEST(CacheFolderTest, LocalWritableMountPoints) {
  // Text in the mount table format; "\\040" is the escaped space that LocalMountPoints turns into
  // "/mnt/my disk". Only "/" and that disk survive: the proc, tmpfs, read-only, exfat and
  // malformed lines are all dropped.
  const char* mounts = "proc /proc proc rw,nosuid 0 0\n"
                       "/dev/sda1 / ext4 rw,relatime 0 0\n"
                       "/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\n"
                       "/dev/sdc1 /mnt/ro btrfs ro,noatime 0 0\n"
                       "/dev/sdd1 /mnt/usb exfat rw 0 0\n"
                       "tmpfs /tmp tmpfs rw 0 0\n"
                       "broken line\n";
  EXPECT_EQ(CacheFolder::LocalMountPoints(mounts), (std::vector<std::string>{"/", "/mnt/my disk"}));
}

TEST(CacheFolderTest, ConfiguredParentWinsAndIsCreated) {
  test::TempDir dir;
  // A configured parent is used as given, with ".zqcache" appended.
  const std::string folder = CacheFolder::Choose(dir.path());
  EXPECT_EQ(folder, dir.path() + "/.zqcache");
  EXPECT_TRUE(CacheFolder::Create(folder));
  EXPECT_TRUE(CacheFolder::Create(folder)); // existing is fine
  struct stat st {};
  EXPECT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A configured parent that does not exist yet is made along the way.
  EXPECT_TRUE(CacheFolder::Create(dir.path() + "/missing/parent/.zqcache"));
  // A path through a regular file cannot become a folder.
  const std::string file = dir.path() + "/plain";
  // A plain file here makes the path below impossible to create as a folder.
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(CacheFolder::Create(file + "/.zqcache"));
}

TEST(CacheFolderTest, LockIsExclusiveUntilReleased) {
  test::TempDir dir;
  auto first = CacheFolderLock::Acquire(dir.path());
  ASSERT_TRUE(first);
  // While the first lock is held, a second acquire on the same folder fails; resetting it releases
  // the lock.
  EXPECT_FALSE(CacheFolderLock::Acquire(dir.path()));
  first.reset();
  EXPECT_TRUE(CacheFolderLock::Acquire(dir.path()));
  // A folder that does not exist cannot be locked.
  EXPECT_FALSE(CacheFolderLock::Acquire(dir.path() + "/no-such-folder"));
}

// The cache holds the viewing history: its folder is the owner's alone, and a
// folder another user made is not used.
TEST(CacheFolderTest, TheFolderIsPrivateAndAForeignOneIsNotUsed) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/.zqcache";
  auto mode = [&] {
    struct stat st {};
    ::stat(folder.c_str(), &st);
    // Only the permission bits are compared.
    return st.st_mode & 0777;
  };
  ASSERT_TRUE(CacheFolder::Create(folder));
  EXPECT_EQ(mode(), 0700u);
  // Loosened on purpose, so the next Create has to tighten it back to 0700.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(CacheFolder::Create(folder)); // an existing one is made private
  EXPECT_EQ(mode(), 0700u);
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing the folder to another user needs root";
  // Handing the folder to another uid needs root, hence the skip above; Create must then refuse
  // it.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(CacheFolder::Create(folder));
}

} // namespace
} // namespace vod
