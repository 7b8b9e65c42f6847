/*
 * Signs and verifies version descriptions with Ed25519 over SHA-512, through nettle. Sign appends
 * a "[SIGNATURE]" section holding one "Ed25519=<hex>" line, computed over the body up to and
 * including its final newline. Verify finds the last such header line and takes everything before
 * it as the body. It checks that the section holds only that one line and that the body has no
 * other signature section, then verifies the signature. Keys are byte arrays written as hex, and
 * NewSecretKey fills one from the kernel's random source.
 */
#include "updater/descriptionsignature.h"

#include <cctype>
#include <nettle/eddsa.h>
#include <sys/random.h>

#include "updater/inifile.h"
#include "updater/sha256.h"

namespace vod {
namespace {

constexpr std::string_view kHeader = "[SIGNATURE]";
constexpr std::string_view kKeyName = "Ed25519";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// Where the last line that reads "[SIGNATURE]" starts; npos when none.
size_t FindHeaderLine(std::string_view text) {
  size_t line_start = 0;
  size_t found = std::string_view::npos;
  while (line_start < text.size()) {
    size_t end = text.find('\n', line_start);
    if (end == std::string_view::npos)
      end = text.size();
    // Lines are trimmed before SameIniName compares them, so surrounding spaces do not hide a
    // header; when several lines match, the last one wins.
    if (SameIniName(Trim(text.substr(line_start, end - line_start)), kHeader))
      found = line_start;
    line_start = end + 1;
  }
  return found;
}

} // namespace

std::optional<DescriptionSignature::Key> DescriptionSignature::NewSecretKey() {
  Key key{};
  size_t done = 0;
  while (done < key.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues until the key is full. An
    // error or a zero return gives nothing rather than a partly filled key.
    const ssize_t n = getrandom(key.data() + done, key.size() - done, 0);
    if (n <= 0)
      return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return key;
}

DescriptionSignature::Key DescriptionSignature::PublicKeyOf(const Key& secret) {
  Key pub{};
  // The public key is derived from the secret alone, so the same secret file always yields the
  // same PublicKey line.
  ed25519_sha512_public_key(pub.data(), secret.data());
  return pub;
}

std::optional<DescriptionSignature::Key> DescriptionSignature::KeyFromHex(std::string_view hex) {
  Key key{};
  if (!FromHex(Trim(hex), key.data(), key.size()))
    return std::nullopt;
  return key;
}

std::string DescriptionSignature::Sign(std::string_view body, const Key& secret) {
  std::string signed_text(body);
  // The newline is added before signing, so the signed bytes are exactly the text that Verify
  // finds before the header line. Without it, the header would join the last body line.
  if (!signed_text.empty() && signed_text.back() != '\n')
    signed_text.push_back('\n');
  const Key pub = PublicKeyOf(secret);
  uint8_t signature[kSignatureSize];
  ed25519_sha512_sign(pub.data(), secret.data(), signed_text.size(),
                      reinterpret_cast<const uint8_t*>(signed_text.data()), signature);
  // The section is appended after the signed bytes, so the signature does not cover itself.
  signed_text += std::string(kHeader) + "\n" + std::string(kKeyName) + "=" +
                 ToHex(signature, sizeof(signature)) + "\n";
  return signed_text;
}

std::optional<std::string> DescriptionSignature::Verify(std::string_view text,
                                                        const Key& public_key, std::string* error) {
  const size_t header = FindHeaderLine(text);
  if (header == std::string_view::npos) {
    *error = "the version description is not signed";
    return std::nullopt;
  }
  const std::string_view body = text.substr(0, header);
  // The section must hold exactly the one signature line: anything after it
  // would be read by no one but could confuse anyone who reads the file.
  std::string_view rest = text.substr(header);
  // Skips the header line itself. After trimming, what remains must be one name=hex pair, so any
  // extra line after the signature makes the hex fail to decode.
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  rest = Trim(rest);
  const size_t eq = rest.find('=');
  uint8_t signature[kSignatureSize];
  if (eq == std::string_view::npos || !SameIniName(Trim(rest.substr(0, eq)), kKeyName) ||
      !FromHex(Trim(rest.substr(eq + 1)), signature, sizeof(signature))) {
    *error = "the signature of the version description is malformed";
    return std::nullopt;
  }
  // Because the header search takes the last match, an earlier section of the same name would sit
  // inside the signed body; such a body is refused here.
  if (IniFile::Parse(body).HasSection("SIGNATURE")) {
    *error = "the version description holds more than one signature section";
    return std::nullopt;
  }
  // Only the body before the header line is verified, so every byte of it, including the final
  // newline Sign added, must be unchanged.
  if (ed25519_sha512_verify(public_key.data(), body.size(),
                            reinterpret_cast<const uint8_t*>(body.data()), signature) != 1) {
    *error = "the signature of the version description does not verify";
    return std::nullopt;
  }
  // Returns only the verified body, without the signature section, for the caller to parse.
  return std::string(body);
}

} // namespace vod
