// Everything the engine fixes but a user or a test must be able to change,
// read once from the environment and from the optional settings file
// $XDG_CONFIG_HOME/tarsel/settings (default ~/.config/tarsel/settings): lines
// "name = value" with the names below, the TARSEL_ prefix optional and the
// case free ("p2p = off", "upload_limit = 200"), "#" starts a comment. The
// environment wins over the file. The defaults are the engine's fixed values.
//
//   TARSEL_LOG            sensitive|verbose|info|warning|error|none (default none)
//   TARSEL_LOG_FILE       a file the log lines are appended to as well
//   TARSEL_CACHE_DIR      the cache folder's parent (default: chosen by free space)
//   TARSEL_REGISTRY_ROOT  root of the key store (default ~/.local/share/tarsel/registry)
//   TARSEL_CACHE_LIMIT    cache size limit in bytes (default 2048000000; more
//                         only as far as the cache folder's free space allows)
//   TARSEL_CACHE_RESERVE  bytes the cache leaves free on its file system (default:
//                         the smaller of 5 % of the file system and 1 GB)
//   TARSEL_P2P            on|off: off opens no peer port and talks to no peer
//   TARSEL_UPLOAD_LIMIT   kB/s (1000 bytes) sent to partners at most; 0: none
//   TARSEL_SITES          host names (commas or spaces between) of the web
//                         servers, trackers and schedule servers pages may
//                         name; a request naming any other is refused (403).
//                         Empty (the default): any.
//   TARSEL_HTTP_PORT, TARSEL_RTSP_PORT, TARSEL_UDT_PORT, TARSEL_TCP_PORT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vod {

struct Settings {
  int log_level = 5; // a LoggingSeverity; 5 = none
  std::string log_file;
  std::string cache_dir; // empty: choose a folder
  std::string registry_root;
  uint64_t cache_limit = 2048000000ull;
  uint64_t cache_reserve = 0; // 0: the default rule above
  bool p2p = true;
  uint64_t upload_limit = 0;      // bytes per second; 0: none
  std::vector<std::string> sites; // lower case; empty: any site
  uint16_t http_port = 29180;
  uint16_t rtsp_port = 29168;
  uint16_t udt_port = 7100;
  uint16_t tcp_port = 8100;

  // The settings of this process, read from the environment on first use.
  // Read by programs at their start (the engine at Init, the host for its
  // log settings), which hand modules the values they use: no module reads
  // this itself, so that tests and tools can give each module its own.
  // Any thread.
  static const Settings& Get();
  // Replaces the process's settings (tests only; not thread-safe against
  // readers running at the same time).
  static void SetForTesting(const Settings& s);
  // Reads the settings from an environment lookup function (tests) or getenv.
  static Settings FromEnvironment(const char* (*lookup)(const char*) = nullptr);
  // As FromEnvironment, falling back to the text of a settings file for the
  // names the environment does not set.
  static Settings FromEnvironmentAndFile(const char* (*lookup)(const char*),
                                         const std::string& file_text);
  // The settings file's path from the environment (XDG_CONFIG_HOME, HOME);
  // empty when neither is set.
  static std::string FilePath(const char* (*lookup)(const char*) = nullptr);

  // Whether `host` (any case) may be named by a page: the site list is empty
  // or holds it.
  bool SiteAllowed(const std::string& host) const;

  // Parses a level name ("info") or digit; nothing when it is neither.
  static std::optional<int> ParseLogLevel(const std::string& text);
};

// Sets the process's log thresholds from the settings: the level lowers the
// minimum, standard-error and stream thresholds; a named file becomes the log
// stream. Called once by each program at start.
void ApplyLogSettings(const Settings& s);

} // namespace vod
