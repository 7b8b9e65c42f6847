/*
 * Computes SHA-256 with nettle and converts digests to and from hex. A Sha256 object holds a
 * nettle context behind a pointer; Update feeds it and HexDigest finishes it. OfBytes and OfFile
 * are one-shot wrappers, with OfFile reading the file in 64 KiB blocks. IsHexDigest is built on
 * FromHex.
 */
#include "updater/sha256.h"

#include <cerrno>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

namespace vod {

// Keeps the nettle type out of the header.
struct Sha256::State {
  sha256_ctx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  sha256_init(&state_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  sha256_update(&state_->ctx, size, static_cast<const uint8_t*>(data));
}

std::string Sha256::HexDigest() {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&state_->ctx, sizeof(digest), digest); // also resets the context
  return ToHex(digest, sizeof(digest));
}

std::string Sha256::OfBytes(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes.data(), bytes.size());
  return h.HexDigest();
}

std::optional<std::string> Sha256::OfFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  Sha256 h;
  // The 64 KiB block sits on the stack for the length of each call.
  char block[65536];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof(block));
    // A read cut short by a signal is retried; any other error abandons the file.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    // An empty file ends here at once and yields the digest of no bytes.
    if (n == 0)
      break;
    h.Update(block, static_cast<size_t>(n));
  }
  close(fd);
  return h.HexDigest();
}

bool Sha256::IsHexDigest(std::string_view text) {
  // Decodes into a scratch buffer only to validate; the bytes are thrown away.
  uint8_t digest[SHA256_DIGEST_SIZE];
  return FromHex(text, digest, sizeof(digest));
}

std::string ToHex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xa5 becomes "a5".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
} // namespace

bool FromHex(std::string_view text, uint8_t* out, size_t size) {
  // For a digest, size is 32, so exactly 64 characters are needed.
  if (text.size() != size * 2)
    return false;
  for (size_t i = 0; i < size; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    // "Ff" decodes to 255; case does not matter.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

} // namespace vod
