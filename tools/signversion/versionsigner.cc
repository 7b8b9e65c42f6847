/*
 * Builds the signed version description from an operator's template, and manages the secret key
 * file that signing needs. Sign copies the version, the server URL and the file list into a fresh
 * IniFile. It adds a [SHA256] entry for each listed file, read from the published folder, runs the
 * updater's own parser on the result, and only then signs it. LoadSecret and CreateSecret read or
 * create the hex key file that main passes to Sign and to the public key printout.
 */
#include "tools/signversion/versionsigner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "updater/fileio.h"
#include "updater/inifile.h"
#include "updater/sha256.h"
#include "updater/versiondescription.h"

namespace vod {

std::optional<std::string> VersionSigner::Sign(std::string_view template_text,
                                               const std::string& files_dir,
                                               const DescriptionSignature::Key& secret,
                                               std::string* error) {
  const IniFile in = IniFile::Parse(template_text);
  if (!in.Get("Version", "Ver")) {
    *error = "the template has no [Version] Ver";
    return std::nullopt;
  }
  IniFile out;
  // Ver is passed through VersionDescription::OfferedVersion and written back with ToString, so
  // the output carries that normalized form rather than the template's text.
  out.Set("Version", "Ver", VersionDescription::OfferedVersion(in).ToString());
  out.Set("SERVER", "SERVERURL", in.Get("SERVER", "SERVERURL").value_or(""));
  for (const std::string& key : in.KeyNames("FILE")) {
    const std::string value = in.Get("FILE", key).value_or("");
    out.Set("FILE", key, value);
    if (value.empty() || value.back() == '/')
      continue; // the updater skips these too
    // A leading slash is dropped, so "/bin/app" and "bin/app" both resolve inside files_dir rather
    // than at the filesystem root.
    const std::string relative = value.front() == '/' ? value.substr(1) : value;
    const std::optional<std::string> hash = Sha256::OfFile(files_dir + "/" + relative);
    if (!hash) {
      *error = files_dir + "/" + relative + ": " + std::strerror(errno);
      return std::nullopt;
    }
    // The hash is stored in [SHA256] under the same key the file has in [FILE], which pairs each
    // file with its digest.
    out.Set("SHA256", key, *hash);
  }
  // Refuse now what the updater would refuse later.
  VersionDescription::Error kind;
  // The finished description is parsed with the updater's rules; when that fails, error holds the
  // reason and nothing is signed.
  if (!VersionDescription::Parse(out, &kind, error))
    return std::nullopt;
  return DescriptionSignature::Sign(
      "; Signed by signversion: edit the template and sign again, never this file.\n" +
          out.Serialize(),
      secret);
}

std::optional<DescriptionSignature::Key> VersionSigner::LoadSecret(const std::string& path,
                                                                   std::string* error) {
  std::string text;
  // A key file is 64 hex digits plus a newline. The 1024-byte limit leaves room for surrounding
  // whitespace, which KeyFromHex trims before decoding.
  if (!ReadWholeFile(path, 1024, &text, error))
    return std::nullopt;
  std::optional<DescriptionSignature::Key> key = DescriptionSignature::KeyFromHex(text);
  if (!key)
    *error = path + ": not a secret key (64 hex digits)";
  return key;
}

std::optional<DescriptionSignature::Key> VersionSigner::CreateSecret(const std::string& path,
                                                                     std::string* error) {
  const std::optional<DescriptionSignature::Key> key = DescriptionSignature::NewSecretKey();
  if (!key) {
    *error = "no random bytes from the kernel";
    return std::nullopt;
  }
  // O_EXCL keeps an existing key from being overwritten, O_NOFOLLOW refuses a symbolic link at
  // path, and mode 0600, subject to the umask, leaves the file readable by its owner only.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string text = ToHex(key->data(), key->size()) + "\n";
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok) {
    *error = path + ": " + std::strerror(errno);
    // On a short write or a failed fsync the partial file is removed, so a later keygen with the
    // same path is not blocked by O_EXCL.
    unlink(path.c_str());
    return std::nullopt;
  }
  return key;
}

} // namespace vod
