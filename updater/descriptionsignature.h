// The Ed25519 signature (nettle) of a version description. The signature is a
// last section of the file:
//
//   ...description...
//   [SIGNATURE]
//   Ed25519=<128 hex digits>
//
// and covers every byte before its "[SIGNATURE]" line. Only those bytes are
// read afterwards, so nothing unsigned can add a key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class DescriptionSignature {
public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kSignatureSize = 64;
  using Key = std::array<uint8_t, kKeySize>;

  // A fresh secret key from the kernel's random source; nothing when that
  // fails.
  static std::optional<Key> NewSecretKey();
  // The public key of `secret`.
  static Key PublicKeyOf(const Key& secret);
  // Decodes 64 hex digits; nothing for anything else.
  static std::optional<Key> KeyFromHex(std::string_view hex);

  // `body` (a final newline added when missing) followed by its signature
  // section. Any thread.
  static std::string Sign(std::string_view body, const Key& secret);

  // Checks the signature section at the end of `text` against `public_key`.
  // The signed bytes when it holds; nothing with the reason in *error when the
  // section is missing, malformed, followed by more text, repeated inside the
  // signed part, or the signature does not verify.
  static std::optional<std::string> Verify(std::string_view text, const Key& public_key,
                                           std::string* error);
};

} // namespace vod
