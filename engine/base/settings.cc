/*
 * Builds the process settings by looking each TARSEL_ name up in the environment (or a test
 * lookup) and falling back to the parsed settings-file text, then turns the values into typed
 * fields with small parsers that keep a field's default whenever the text is missing or malformed.
 * Get builds one process-wide instance lazily; SetForTesting overwrites it in place.
 * ApplyLogSettings feeds a settings object into LogMessage, opening the log file at most once per
 * process.
 */
#include "engine/base/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <strings.h>
#include <unistd.h>

#include "engine/base/logging.h"
#include "engine/platform/registry.h"

namespace vod {
namespace {

Settings* g_settings = nullptr;

// Leaves `out` unchanged unless the whole text parses and fits T: "12x" stops early (ptr != end)
// and an out-of-range value sets ec, so both keep the default.
template <typename T> void ReadNumber(const char* text, T& out) {
  if (text == nullptr || *text == '\0')
    return;
  T value{};
  const char* end = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec == std::errc() && ptr == end)
    out = value;
}

// Zero keeps the default port, as does "70000", which does not fit uint16_t.
void ReadPort(const char* text, uint16_t& out) {
  uint16_t port = 0;
  ReadNumber(text, port);
  if (port != 0)
    out = port;
}

// The settings file as upper-case TARSEL_ names to values.
std::map<std::string, std::string> ParseFile(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  const auto trim = [](std::string t) {
    const size_t a = t.find_first_not_of(" \t\r");
    const size_t b = t.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
  };
  // Lines without "=" are skipped; a repeated name keeps its last value, since each line
  // overwrites the map entry.
  while (std::getline(lines, line)) {
    // Everything from the first "#" is dropped, so a value cannot contain "#".
    line = line.substr(0, line.find('#'));
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string name = trim(line.substr(0, eq));
    for (char& c : name)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both "p2p" and "TARSEL_p2p" end up as "TARSEL_P2P", the form env() asks for.
    if (name.rfind("TARSEL_", 0) != 0)
      name = "TARSEL_" + name;
    out[name] = trim(line.substr(eq + 1));
  }
  return out;
}

// "on"/"off" and their usual spellings; nothing for anything else.
std::optional<bool> ParseSwitch(const char* text) {
  if (text == nullptr)
    return std::nullopt;
  for (const char* yes : {"1", "on", "yes", "true"})
    if (strcasecmp(text, yes) == 0)
      return true;
  for (const char* no : {"0", "off", "no", "false"})
    if (strcasecmp(text, no) == 0)
      return false;
  return std::nullopt;
}

// Appends each line with one write(), so lines of several threads never mix.
class FileLogStream : public LogStream {
public:
  explicit FileLogStream(int fd) : fd_(fd) {}
  // Retries after EINTR and continues after a short write; any other failure drops the rest of the
  // line silently.
  void Write(const std::string& line) override {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      done += static_cast<size_t>(n);
    }
  }

private:
  int fd_;
};

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Host names separated by commas or white space, in lower case.
std::vector<std::string> ParseSites(const char* text) {
  std::vector<std::string> sites;
  std::string name;
  // Runs up to and including the terminating NUL, which flushes the last name; runs of separators
  // yield no empty entries, so "A.com,, b.com" gives {"a.com", "b.com"}.
  for (const char* p = text;; ++p) {
    const char c = *p;
    if (c == '\0' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!name.empty())
        sites.push_back(Lower(name));
      name.clear();
      if (c == '\0')
        break;
    } else {
      name.push_back(c);
    }
  }
  return sites;
}

} // namespace

std::optional<int> Settings::ParseLogLevel(const std::string& text) {
  static const char* const kNames[] = {"sensitive", "verbose", "info", "warning", "error", "none"};
  // A name's index is its level, so "warning" gives 3, the same as "3".
  for (int i = 0; i < 6; ++i) {
    if (strcasecmp(text.c_str(), kNames[i]) == 0)
      return i;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return text[0] - '0';
  return std::nullopt;
}

Settings Settings::FromEnvironment(const char* (*lookup)(const char*)) {
  return FromEnvironmentAndFile(lookup, "");
}

std::string Settings::FilePath(const char* (*lookup)(const char*)) {
  auto env = [lookup](const char* name) -> const char* {
    return lookup != nullptr ? lookup(name) : std::getenv(name);
  };
  const char* xdg = env("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME decides.
  if (xdg != nullptr && *xdg == '/')
    return std::string(xdg) + "/tarsel/settings";
  const char* home = env("HOME");
  if (home != nullptr && *home != '\0')
    return std::string(home) + "/.config/tarsel/settings";
  return std::string();
}

Settings Settings::FromEnvironmentAndFile(const char* (*lookup)(const char*),
                                          const std::string& file_text) {
  const std::map<std::string, std::string> file = ParseFile(file_text);
  // An environment value, once set, wins even if the file names the same setting.
  auto env = [lookup, &file](const char* name) -> const char* {
    const char* v = lookup != nullptr ? lookup(name) : std::getenv(name);
    if (v != nullptr)
      return v;
    auto it = file.find(name);
    return it != file.end() ? it->second.c_str() : nullptr;
  };
  Settings s;
  if (const char* v = env("TARSEL_LOG"); v != nullptr) {
    if (auto level = ParseLogLevel(v))
      s.log_level = *level;
  }
  if (const char* v = env("TARSEL_LOG_FILE"); v != nullptr)
    s.log_file = v;
  if (const char* v = env("TARSEL_CACHE_DIR"); v != nullptr)
    s.cache_dir = v;
  const char* reg = env("TARSEL_REGISTRY_ROOT");
  // An empty value counts as unset and falls back to RegistryKey::DefaultRoot().
  s.registry_root = (reg != nullptr && *reg != '\0') ? reg : RegistryKey::DefaultRoot();
  uint64_t limit = 0;
  ReadNumber(env("TARSEL_CACHE_LIMIT"), limit);
  if (limit != 0)
    s.cache_limit = limit;
  // Unlike the limit, a parsed 0 is stored, meaning the default reserve rule.
  ReadNumber(env("TARSEL_CACHE_RESERVE"), s.cache_reserve);
  ReadPort(env("TARSEL_HTTP_PORT"), s.http_port);
  ReadPort(env("TARSEL_RTSP_PORT"), s.rtsp_port);
  ReadPort(env("TARSEL_UDT_PORT"), s.udt_port);
  ReadPort(env("TARSEL_TCP_PORT"), s.tcp_port);
  if (std::optional<bool> p2p = ParseSwitch(env("TARSEL_P2P")))
    s.p2p = *p2p;
  if (const char* v = env("TARSEL_SITES"); v != nullptr)
    s.sites = ParseSites(v);
  uint64_t upload_kb = 0;
  ReadNumber(env("TARSEL_UPLOAD_LIMIT"), upload_kb);
  // Converts kB/s to bytes/s ("200" gives 200000); a value whose product would overflow leaves
  // upload_limit at 0, no limit.
  if (upload_kb <= UINT64_MAX / 1000)
    s.upload_limit = upload_kb * 1000;
  return s;
}

bool Settings::SiteAllowed(const std::string& host) const {
  if (sites.empty())
    return true;
  return std::find(sites.begin(), sites.end(), Lower(host)) != sites.end();
}

const Settings& Settings::Get() {
  // The function-local static runs its initializer once even with concurrent callers, so the file
  // is read and the object allocated only once; the object is never freed.
  static Settings* once = [] {
    if (g_settings == nullptr) {
      std::string text;
      if (const std::string path = FilePath(); !path.empty()) {
        std::ifstream in(path);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
      }
      g_settings = new Settings(FromEnvironmentAndFile(nullptr, text));
    }
    return g_settings;
  }();
  (void)once;
  return *g_settings;
}

void Settings::SetForTesting(const Settings& s) {
  // Forces the lazy build first, so a later Get returns the test values instead of rereading the
  // environment.
  Get();
  *g_settings = s;
}

void ApplyLogSettings(const Settings& s) {
  // The stream lives as long as the process: log statements may run until exit.
  static std::unique_ptr<FileLogStream> file_stream;
  LogSettings ls = LogMessage::Current();
  ls.min_severity = s.log_level;
  ls.debug_threshold = s.log_level;
  ls.stream_threshold = NO_LOGGING;
  // The file is opened only on the first call that names one; later calls keep that stream even
  // with another path, and an open failure leaves logging to the stream off.
  if (!s.log_file.empty() && file_stream == nullptr) {
    const int fd = open(s.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0)
      file_stream = std::make_unique<FileLogStream>(fd);
  }
  if (file_stream != nullptr) {
    ls.stream = file_stream.get();
    ls.stream_threshold = s.log_level;
  }
  LogMessage::Configure(ls);
}

} // namespace vod
