/*
 * Turns a verified INI description into a server and a list of files to deliver. `Parse` reads
 * `SERVERURL` first, then walks the [FILE] keys. It puts each value under the server's path prefix
 * and derives the local name from the last segment. It rejects the whole description on any bad
 * path, name, duplicate or hash, and lower-cases the matching [SHA256] entry.
 */
#include "updater/versiondescription.h"

#include <algorithm>
#include <cctype>

#include "updater/installer.h"
#include "updater/sha256.h"

namespace vod {
namespace {

bool HasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so non-ASCII (for example UTF-8) names are not refused here.
    return u < 0x20 || u == 0x7F;
  });
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // Uses `SameIniName`, so the staged and backup suffixes are matched the same way names are
  // compared elsewhere in the description.
  return s.size() >= suffix.size() && SameIniName(s.substr(s.size() - suffix.size()), suffix);
}

// A server path the updater asks for: no "..", no query, fragment, blank or
// backslash (which a server might read as a separator).
bool ValidRemotePath(std::string_view path) {
  if (HasControlChar(path))
    return false;
  for (char c : path) {
    if (c == ' ' || c == '?' || c == '#' || c == '\\')
      return false;
  }
  size_t pos = 0;
  // Uses `<=` so the segment after the last '/' is checked too; "/upd/../x" splits into "", "upd",
  // ".." and stops there.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos)
      end = path.size();
    if (path.substr(pos, end - pos) == "..")
      return false;
    pos = end + 1;
  }
  return true;
}

} // namespace

UpdateVersion VersionDescription::OfferedVersion(const IniFile& description) {
  return UpdateVersion::Parse(description.Get("Version", "Ver").value_or(""));
}

bool VersionDescription::IsDeliverableName(std::string_view name) {
  static constexpr std::string_view kOwnFiles[] = {"updated.ini", "version.ini", "www.txt",
                                                   "browser.txt", Installer::kJournalName};
  // A name starting with '.' is refused, which also covers "." and "..".
  if (name.empty() || name.size() > 200 || name.front() == '.' || HasControlChar(name) ||
      name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  for (std::string_view own : kOwnFiles) {
    if (SameIniName(name, own))
      return false;
  }
  // Keeps a delivered file from colliding with the installer's staged copies and backups.
  return !EndsWith(name, Installer::kStagedSuffix) && !EndsWith(name, Installer::kBackupSuffix);
}

std::optional<VersionDescription> VersionDescription::Parse(const IniFile& description,
                                                            Error* error_kind, std::string* error) {
  VersionDescription d;
  d.version = OfferedVersion(description);
  const std::optional<ServerUrl> server =
      ServerUrl::Parse(description.Get("SERVER", "SERVERURL").value_or(""));
  if (!server) {
    *error_kind = Error::kServerUrl;
    *error = "SERVERURL is missing or not a plain http(s) URL of at most " +
             std::to_string(ServerUrl::kMaxLength) + " characters";
    return std::nullopt;
  }
  d.server = *server;
  *error_kind = Error::kFileList;
  // The key order here becomes the order of `files`, and so the download order.
  for (const std::string& key : description.KeyNames("FILE")) {
    std::string value = description.Get("FILE", key).value_or("");
    if (value.empty())
      continue;
    // Measured on the raw value, before the leading '/' is added.
    if (value.size() > kMaxPathLength) {
      *error = "[FILE] " + key + " is longer than " + std::to_string(kMaxPathLength);
      return std::nullopt;
    }
    if (value.front() != '/')
      value.insert(value.begin(), '/');
    const std::string path = d.server.path_prefix + value;
    if (path.back() == '/')
      continue;
    // The path always holds a '/' because the value was given a leading one, so `rfind` never
    // returns npos here.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!ValidRemotePath(path) || !IsDeliverableName(name)) {
      *error = "[FILE] " + key + " names no file this updater may install: " + value;
      return std::nullopt;
    }
    // Compared by local name, so the same file name under two server folders is refused, since
    // both would land on one file in the install folder.
    const bool duplicate = std::any_of(d.files.begin(), d.files.end(), [&](const DescribedFile& f) {
      return SameIniName(f.local_name, name);
    });
    if (duplicate) {
      *error = "[FILE] lists " + name + " twice";
      return std::nullopt;
    }
    // The hash is looked up under the same key name in [SHA256].
    const std::string hash = description.Get("SHA256", key).value_or("");
    if (!Sha256::IsHexDigest(hash)) {
      *error = "[SHA256] has no valid hash for " + key;
      return std::nullopt;
    }
    std::string lower;
    // Lower-cased so it compares equal to the hex the downloader and `Sha256::OfFile` produce.
    for (char c : hash)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    d.files.push_back({path, name, lower});
  }
  *error_kind = Error::kNone;
  return d;
}

} // namespace vod
