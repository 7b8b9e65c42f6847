/*
 * Tests the file-backed registry keys, GUID creation and wrapping tick arithmetic, each test in
 * its own temporary directory so keys never outlive the test.
 */
#include "engine/platform/registry.h"

#include <gtest/gtest.h>

#include "engine/platform/guid.h"
#include "engine/platform/ticks.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Key";

TEST(RegistryTest, ValuesRoundTripAndAreListed) {
  test::TempDir dir;
  auto key = RegistryKey::Create(dir.path(), kKey);
  ASSERT_TRUE(key);
  // A value that was never set reads as empty, while the unnamed default value can be set like any
  // other.
  EXPECT_FALSE(key->Query(""));
  EXPECT_TRUE(key->Set("", "default text"));
  // The embedded NUL checks that values keep their full length and are not cut at the first zero
  // byte.
  EXPECT_TRUE(key->Set("named", std::string("a\0b", 3)));
  EXPECT_EQ(key->Query(""), "default text");
  // The second argument caps the bytes read: 7 of "default text" gives "default".
  EXPECT_EQ(key->Query("", 7), "default");
  EXPECT_EQ(key->Query("named"), std::string("a\0b", 3));
  auto reopened = RegistryKey::Open(dir.path(), kKey);
  ASSERT_TRUE(reopened);
  auto names = reopened->ValueNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "named"}));
  EXPECT_TRUE(key->Remove("named"));
  EXPECT_FALSE(key->Query("named"));
  // Deleting the parent key also takes its subkey with it, so the child can no longer be opened.
  EXPECT_TRUE(RegistryKey::Delete(dir.path(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test"));
  EXPECT_FALSE(RegistryKey::Open(dir.path(), kKey));
}

TEST(RegistryTest, MalformedPathsAndNamesAreRefused) {
  test::TempDir dir;
  // Refused paths: empty, a ".." or "." segment, an empty segment between two backslashes, and a
  // forward slash.
  for (const char* path : {"", "A\\..\\B", "A\\\\B", "A\\.", "A/B\\C"})
    EXPECT_FALSE(RegistryKey::Create(dir.path(), path)) << path;
  auto key = RegistryKey::Create(dir.path(), "A");
  ASSERT_TRUE(key);
  for (const char* name : {"..", "@default", "x/y"})
    EXPECT_FALSE(key->Set(name, "v")) << name;
}

TEST(GuidTest, VersionFourAndDistinct) {
  auto a = CreateGuid();
  auto b = CreateGuid();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // RFC 4122 layout: the high nibble of byte 6 holds version 4, and the top two bits of byte 8
  // hold the variant 10.
  EXPECT_EQ((*a)[6] & 0xF0, 0x40);
  EXPECT_EQ((*a)[8] & 0xC0, 0x80);
}

TEST(TicksTest, DifferencesAcrossTheWrap) {
  // 0xFFFFFFFB is 2^32 - 5, so going from it to 5 across the wrap is +10, and the other way is
  // -10.
  EXPECT_EQ(TimeDiff(5u, 0xFFFFFFFBu), 10);
  EXPECT_EQ(TimeDiff(0xFFFFFFFBu, 5u), -10);
  EXPECT_TRUE(TimeIsLaterOrEqual(3u, 0xFFFFFFF0u));
}

} // namespace
} // namespace vod
