// The tracker's identity key: what the key file must be before it is used,
// how a missing one is made, and what an assigned identity is bound to.
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "servers/tracker/addresscookie.h"
#include "servers/tracker/cookiekey.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfile.h"

namespace vod {
namespace {

using servers::AddressCookie;

constexpr char kHexKey[] = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A missing file is created private, and whoever reads it next (a second
// tracker) gets the same key.
TEST(CookieKeyTest, AMissingKeyFileIsCreatedPrivateAndReadBackTheSame) {
  test::TempDir dir;
  const std::string path = dir.path() + "/tracker.key";
  std::string error;
  const auto created = servers::LoadOrCreateCookieKey(path, &error);
  ASSERT_TRUE(created) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(path).size(), 65u); // 64 hex digits and a line end
  const auto again = servers::LoadOrCreateCookieKey(path, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(*again, *created);
  const auto other = servers::LoadOrCreateCookieKey(dir.path() + "/other.key", &error);
  ASSERT_TRUE(other) << error;
  EXPECT_NE(*other, *created);
  // No temporary file is left beside them.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++files;
  EXPECT_EQ(files, 2u);
}

TEST(CookieKeyTest, AKeyFileIsUsedOnlyWhenPrivateAndWellFormed) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    bool taken;
    const char* error;
  } cases[] = {
      {"good", kHexKey, 0600, true, ""},
      {"good with a line end", std::string(kHexKey) + "\n", 0400, true, ""},
      {"readable by others", kHexKey, 0604, false, "group or others"},
      {"readable by the group", kHexKey, 0640, false, "group or others"},
      {"writable by the group", kHexKey, 0620, false, "group or others"},
      {"short", std::string(kHexKey).substr(0, 63), 0600, false, "64 hex digits"},
      {"not hex", std::string(kHexKey).replace(10, 1, "g"), 0600, false, "64 hex digits"},
      {"trailing text", std::string(kHexKey) + " x", 0600, false, "64 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/key";
    unlink(path.c_str());
    WriteFile(path, c.text, c.mode);
    std::string error;
    const auto key = servers::LoadOrCreateCookieKey(path, &error);
    EXPECT_EQ(key.has_value(), c.taken) << error;
    if (key) {
      EXPECT_EQ((*key)[0], 0x00);
      EXPECT_EQ((*key)[31], 0xFF);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.find("0011223344"), std::string::npos) << "the key is quoted: " << error;
    }
  }
  // A directory in its place is no key file either.
  std::string error;
  EXPECT_FALSE(servers::LoadOrCreateCookieKey(dir.path(), &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// An identity verifies at the one address (IP and port) it was assigned at,
// and only under the key that assigned it.
TEST(CookieKeyTest, AnAssignedIdentityVerifiesOnlyAtItsAddressUnderItsKey) {
  AddressCookie::Key key{};
  key.fill(1);
  AddressCookie cookie(key);
  key[31] = 2;
  AddressCookie other_key(key);
  const SocketAddress at(0x0A000001, 7100);
  const PeerId id = cookie.For(at);
  EXPECT_TRUE(cookie.Verify(id, at));
  EXPECT_FALSE(cookie.Verify(id, SocketAddress(0x0A000001, 7101)));
  EXPECT_FALSE(cookie.Verify(id, SocketAddress(0x0A000002, 7100)));
  EXPECT_FALSE(other_key.Verify(id, at));
  EXPECT_FALSE(cookie.Verify(PeerId{}, at));
}

} // namespace
} // namespace vod
