/*
 * Builds, writes and checks CRC side files for media. Compute reads a stream in fixed chunks into
 * a value list with an unused slot 0, and Encode and Decode convert that list to and from 4-byte
 * little-endian words. Write publishes the encoded values through a temporary file and a rename;
 * Check compares Compute's values with the decoded side file.
 */
#include "tools/mkcrc/crcsidefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/base/byteorder.h"

namespace vod {

// Feeds zlib at most 2^30 bytes per call and carries the running CRC forward, so the result equals
// one call over the whole span.
uint32_t CrcSideFile::Crc32(std::span<const uint8_t> bytes) {
  // zlib takes lengths as uInt; a chunk is far below that, but stay general.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(crc);
}

bool CrcSideFile::Compute(std::istream& in, std::vector<uint32_t>* values, std::string* error) {
  // Slot 0 is a placeholder, so chunk i lands at index i. If kChunkSize were 100, 250 bytes give
  // chunks of 100, 100 and 50, so four values; 200 bytes give three values, after an empty third
  // read; an empty input leaves one.
  values->assign(1, 0);
  std::vector<uint8_t> chunk(kChunkSize);
  for (;;) {
    // Fill a whole chunk: short reads in the middle of a file do not end it.
    size_t filled = 0;
    while (filled < kChunkSize && in) {
      in.read(reinterpret_cast<char*>(chunk.data() + filled),
              static_cast<std::streamsize>(kChunkSize - filled));
      filled += static_cast<size_t>(in.gcount());
    }
    // End of file also makes the stream false, so only bad() separates a read error from the end.
    if (in.bad()) {
      *error = "read error";
      return false;
    }
    if (filled == 0)
      return true;
    values->push_back(Crc32({chunk.data(), filled}));
    if (filled < kChunkSize)
      return true;
  }
}

std::string CrcSideFile::Encode(const std::vector<uint32_t>& values) {
  std::string out(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i)
    StoreLE32(&out[i * 4], values[i]);
  return out;
}

std::vector<uint32_t> CrcSideFile::Decode(std::string_view bytes) {
  // Integer division drops 1 to 3 trailing bytes: 9 bytes decode to two values.
  std::vector<uint32_t> values(bytes.size() / 4);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = LoadLE32(&bytes[i * 4]);
  return values;
}

bool CrcSideFile::Write(const std::string& media_path, const std::string& out_path,
                        std::string* error) {
  std::ifstream in(media_path, std::ios::binary);
  if (!in) {
    *error = media_path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint32_t> values;
  if (!Compute(in, &values, error)) {
    *error = media_path + ": " + *error;
    return false;
  }
  const std::string target = out_path.empty() ? media_path + kSuffix : out_path;
  std::string tmp = target + ".XXXXXX";
  // mkstemp fills in the XXXXXX in place and creates the file readable only by its owner, hence
  // the fchmod.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    *error = target + ": " + std::strerror(errno);
    return false;
  }
  const std::string bytes = Encode(values);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  // Readable by the web server like the media file beside it.
  const bool ok = done == bytes.size() && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // close may change errno, so the failure reason is saved first; fsync runs before the rename so
  // the data is on disk before the name appears.
  const int saved = errno;
  close(fd);
  if (!ok || std::rename(tmp.c_str(), target.c_str()) != 0) {
    *error = target + ": " + std::strerror(ok ? errno : saved);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool CrcSideFile::Check(const std::string& media_path, const std::string& side_path,
                        std::string* report) {
  std::ifstream media(media_path, std::ios::binary);
  std::ifstream side(side_path, std::ios::binary);
  if (!media || !side) {
    *report = (media ? side_path : media_path) + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint32_t> expected;
  std::string error;
  if (!Compute(media, &expected, &error)) {
    *report = media_path + ": " + error;
    return false;
  }
  std::stringstream bytes;
  bytes << side.rdbuf();
  const std::vector<uint32_t> found = Decode(bytes.str());
  std::ostringstream out;
  bool same = found.size() == expected.size();
  if (!same)
    out << "side file holds " << found.size() << " values, the media needs " << expected.size()
        << "\n";
  // Starts at 1 to skip the placeholder and compares only the common prefix; a true result comes
  // with an empty report.
  for (size_t i = 1; i < std::min(found.size(), expected.size()); ++i) {
    if (found[i] != expected[i]) {
      out << "chunk " << i << ": side file " << found[i] << ", media " << expected[i] << "\n";
      same = false;
    }
  }
  *report = out.str();
  return same;
}

} // namespace vod
