// SHA-256 digests (nettle) as the version description carries them: 64
// lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything added so far as hex; the object starts over.
  std::string HexDigest();

  // The digest of `bytes`.
  static std::string OfBytes(std::string_view bytes);
  // The digest of the file at `path`; nothing when it cannot be read.
  static std::optional<std::string> OfFile(const std::string& path);
  // True for 64 hex digits (either case).
  static bool IsHexDigest(std::string_view text);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hex of `bytes`.
std::string ToHex(const uint8_t* bytes, size_t size);
// Decodes exactly `size` bytes of hex (either case) into `out`; false when the
// text is not 2 * size hex digits.
bool FromHex(std::string_view text, uint8_t* out, size_t size);

} // namespace vod
