// The server's version description once its signature has been checked: the
// offered version, the download server and the files to deliver, each with
// the SHA-256 its download must have.
//
//   [Version]  Ver=1.2.0.5
//   [SERVER]   SERVERURL=http://updates.example/upd/
//   [FILE]     host=Tarsel            (any key names; values are paths
//              plugin=/np/libnptarsel.so  relative to the SERVERURL path)
//   [SHA256]   host=<64 hex>          (one per [FILE] key, same name)
//              plugin=<64 hex>
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/inifile.h"
#include "updater/serverurl.h"
#include "updater/updateversion.h"

namespace vod {

struct DescribedFile {
  std::string remote_path; // "/upd/np/libnptarsel.so": the server path
  std::string local_name;  // "libnptarsel.so": the file in the install folder
  std::string sha256;      // lower-case hex
};

class VersionDescription {
public:
  // The longest [FILE] value accepted; a longer one is refused, never cut.
  static constexpr size_t kMaxPathLength = 259;
  // The largest description read at all.
  static constexpr size_t kMaxBytes = 64 * 1024;

  enum class Error { kNone, kServerUrl, kFileList };

  // The offered version of a (verified) description: "Ver" of "Version",
  // 0.0.0.0 when missing.
  static UpdateVersion OfferedVersion(const IniFile& description);

  // Reads SERVERURL and the file list. Nothing when SERVERURL does not parse
  // (*error_kind = kServerUrl) or an entry breaks a rule (kFileList): a value
  // that is too long, a path with "..", a local name that is not a plain
  // name of a file we deliver, two entries with one local name, or a missing
  // or malformed hash. Empty values and values ending in "/" are skipped.
  // *error says what was wrong.
  static std::optional<VersionDescription> Parse(const IniFile& description, Error* error_kind,
                                                 std::string* error);

  // True for a name the updater may write in its folder: not empty, no path
  // separator, not hidden, no control characters, and none of the updater's
  // own files ("updated.ini", "version.ini", "www.txt", "browser.txt", the
  // ".upg" downloads, the install journal and backups).
  static bool IsDeliverableName(std::string_view name);

  UpdateVersion version;
  ServerUrl server;
  std::vector<DescribedFile> files;
};

} // namespace vod
