/*
 * Obtains the tracker's cookie key from getrandom or from a hex key file, creating the file when
 * it is absent. Creation writes a random key to a mkstemp file, fsyncs it, then hard-links it to
 * the final name; link fails with EEXIST when another process linked first. In either case the
 * file is then read back through ReadKeyFile, so processes racing to create it all end up with the
 * one key that was linked. Reading checks the file type, owner and mode before parsing.
 */
#include "servers/tracker/cookiekey.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::servers {
namespace {

constexpr size_t kHexBytes = 2 * AddressCookie::kKeyBytes;

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string ToHex(const AddressCookie::Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : key) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text + "\n";
}

// 64 hex digits, then nothing but white space.
std::optional<AddressCookie::Key> ParseKey(const std::string& text) {
  if (text.size() < kHexBytes)
    return std::nullopt;
  // Only whitespace may follow the 64 digits; 64 digits then "\n" pass, 65 digits fail.
  for (size_t i = kHexBytes; i < text.size(); ++i)
    if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
      return std::nullopt;
  AddressCookie::Key key;
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    // "a3" gives 10 << 4 | 3 = 0xa3.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a new key to a private temporary file beside `path`, then links it
// into place: the name appears with the whole key or not at all.
enum class Created { kYes, kByAnother, kFailed };
Created CreateKeyFile(const std::string& path, std::string* error) {
  std::string error_text;
  const auto key = RandomCookieKey(&error_text);
  if (!key) {
    *error = error_text;
    return Created::kFailed;
  }
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the XXXXXX in place, so temp then names the file it created.
  const int fd = mkstemp(temp.data()); // mode 0600
  if (fd < 0) {
    *error = Errno("cannot create", temp);
    return Created::kFailed;
  }
  const bool written = WriteAll(fd, ToHex(*key)) && fsync(fd) == 0;
  close(fd);
  // Unlike rename, link fails instead of replacing a file already there.
  const bool linked = written && link(temp.c_str(), path.c_str()) == 0;
  // Kept before unlink, which may change errno.
  const int saved = errno;
  // The temporary name goes in every outcome; after a successful link the key stays reachable
  // through path.
  unlink(temp.c_str());
  if (linked)
    return Created::kYes;
  if (written && saved == EEXIST)
    return Created::kByAnother; // read what the other one wrote
  errno = saved;
  *error = Errno(written ? "cannot create" : "cannot write", path);
  return Created::kFailed;
}

std::optional<AddressCookie::Key> ReadKeyFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return std::nullopt;
  }
  struct stat st {};
  std::optional<AddressCookie::Key> key;
  if (fstat(fd, &st) != 0) {
    *error = Errno("cannot inspect", path);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "key file " + path + " is not a regular file";
  } else if (st.st_uid != geteuid()) {
    *error = "key file " + path + " is not owned by this user";
  } else if ((st.st_mode & 077) != 0) {
    *error = "key file " + path + " is open to the group or others (chmod 600 it)";
  } else {
    // A single read of at most 256 bytes, well beyond the key and its line end.
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0)
      *error = Errno("cannot read", path);
    else if (!(key = ParseKey(std::string(buffer, static_cast<size_t>(n)))))
      *error = "key file " + path + " does not hold 64 hex digits";
  }
  close(fd);
  return key;
}

} // namespace

std::optional<AddressCookie::Key> RandomCookieKey(std::string* error) {
  AddressCookie::Key key;
  size_t done = 0;
  while (done < key.size()) {
    // getrandom may return fewer bytes than asked, so the loop runs until all 32 are filled.
    const ssize_t n = getrandom(key.data() + done, key.size() - done, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = std::string("no random key: ") + std::strerror(errno);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  return key;
}

std::optional<AddressCookie::Key> LoadOrCreateCookieKey(const std::string& path,
                                                        std::string* error) {
  // The file is created only when access reports ENOENT; any other failure is returned as an
  // error.
  if (access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) {
      *error = Errno("cannot reach", path);
      return std::nullopt;
    }
    // kByAnother falls through to read the key the other process wrote.
    if (CreateKeyFile(path, error) == Created::kFailed)
      return std::nullopt;
  }
  return ReadKeyFile(path, error);
}

} // namespace vod::servers
