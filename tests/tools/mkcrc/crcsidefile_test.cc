/*
 * Tests CrcSideFile end to end: a zlib-compatible CRC-32, one value per chunk after an unused
 * leading 0, a little-endian encoding, writing and checking a side file beside the media, and the
 * mkcrc tool's exit codes.
 */
#include "tools/mkcrc/crcsidefile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/media/subprocess.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

// Position-dependent bytes, so a test can rebuild the same data to compare against.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CrcSideFileTest, StandardCrc32) {
  const std::string text = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value of "123456789".
  EXPECT_EQ(CrcSideFile::Crc32({reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
            0xCBF43926u);
  EXPECT_EQ(CrcSideFile::Crc32({}), 0u);
}

// One value per chunk after the unused value 0; the last chunk may be short.
TEST(CrcSideFileTest, ValuesPerChunk) {
  constexpr size_t kChunk = CrcSideFile::kChunkSize;
  // Sizes at chunk edges: empty, one byte, one short of a chunk, exactly one, one over, and two
  // chunks plus 500 bytes.
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 500}) {
    const std::string data = Pattern(size);
    std::istringstream in(data);
    std::vector<uint32_t> values;
    std::string error;
    ASSERT_TRUE(CrcSideFile::Compute(in, &values, &error)) << error;
    // Chunks round up, plus the leading 0: kChunk + 1 bytes give 2 chunks and 3 values, and 0
    // bytes give 1 value.
    ASSERT_EQ(values.size(), 1 + (size + kChunk - 1) / kChunk) << size;
    EXPECT_EQ(values[0], 0u);
    for (size_t i = 1; i < values.size(); ++i) {
      const size_t begin = (i - 1) * kChunk;
      // The last chunk is cut short: for 2 * kChunk + 500 bytes, value 3 covers only 500 bytes.
      const size_t len = std::min(kChunk, size - begin);
      const auto expected = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(data.data() + begin), static_cast<uInt>(len)));
      EXPECT_EQ(values[i], expected) << size << " chunk " << i;
    }
  }
}

TEST(CrcSideFileTest, LittleEndianValuesAndPartialTail) {
  const std::string bytes = CrcSideFile::Encode({0, 0x11223344});
  // 0x11223344 is stored least significant byte first.
  EXPECT_EQ(bytes, std::string("\0\0\0\0\x44\x33\x22\x11", 8));
  // The two trailing bytes make no whole value and are dropped.
  EXPECT_EQ(CrcSideFile::Decode(bytes + "\x01\x02"), (std::vector<uint32_t>{0, 0x11223344}));
}

TEST(CrcSideFileTest, WriteAndCheck) {
  test::TempDir dir;
  const std::string media = dir.path() + "/movie.mp4";
  WriteAll(media, Pattern(3 * CrcSideFile::kChunkSize + 10));
  std::string error;
  ASSERT_TRUE(CrcSideFile::Write(media, "", &error)) << error;
  // An empty output path puts the side file at the media path plus ".zqcrc".
  const std::string side = media + ".zqcrc";
  std::istringstream in(ReadAll(media));
  std::vector<uint32_t> values;
  ASSERT_TRUE(CrcSideFile::Compute(in, &values, &error));
  EXPECT_EQ(ReadAll(side), CrcSideFile::Encode(values));
  // Nothing but the media and its side file: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
  std::string report;
  EXPECT_TRUE(CrcSideFile::Check(media, side, &report)) << report;

  std::string changed = ReadAll(media);
  // Byte kChunkSize + 5 lies in the second chunk, value 2, so only chunk 2 may be reported.
  changed[CrcSideFile::kChunkSize + 5] ^= 1; // chunk 2
  WriteAll(media, changed);
  EXPECT_FALSE(CrcSideFile::Check(media, side, &report));
  EXPECT_NE(report.find("chunk 2:"), std::string::npos) << report;
  EXPECT_EQ(report.find("chunk 1:"), std::string::npos) << report;

  // A missing media file fails with its name in the error; a missing output folder fails too.
  EXPECT_FALSE(CrcSideFile::Write(dir.path() + "/missing.mp4", "", &error));
  EXPECT_NE(error.find("missing.mp4"), std::string::npos);
  EXPECT_FALSE(CrcSideFile::Write(media, dir.path() + "/no/such/dir.zqcrc", &error));
}

TEST(CrcSideFileTest, Tool) {
  test::TempDir dir;
  const std::string media = dir.path() + "/a.flv";
  WriteAll(media, Pattern(CrcSideFile::kChunkSize + 1));
  const std::string tool = MKCRC_PATH;
  EXPECT_EQ(test::RunSubprocess({tool, media}).exit_code, 0);
  // kChunkSize + 1 bytes give two chunks, so three 4-byte values: 12 bytes.
  EXPECT_EQ(ReadAll(media + ".zqcrc").size(), 12u);
  EXPECT_EQ(test::RunSubprocess({tool, "--check", media}).exit_code, 0);
  EXPECT_EQ(test::RunSubprocess({tool, "-o", dir.path() + "/x.zqcrc", media}).exit_code, 0);
  EXPECT_EQ(ReadAll(dir.path() + "/x.zqcrc"), ReadAll(media + ".zqcrc"));
  WriteAll(media, Pattern(10));
  // A 10-byte media no longer matches its side file, so --check exits 1; no arguments, or two
  // inputs with -o, exit 2.
  EXPECT_EQ(test::RunSubprocess({tool, "--check", media}).exit_code, 1);
  EXPECT_EQ(test::RunSubprocess({tool}).exit_code, 2);
  EXPECT_EQ(test::RunSubprocess({tool, "-o", "x", media, media}).exit_code, 2);
}

} // namespace
} // namespace vod
