// Reopens the course site after an update, as "www.txt" asks: "<browser>&<url>"
// or a URL alone. Only a known browser (a built-in name or one the plug-ins
// recorded in "browser.txt") found in PATH is started, else xdg-open; the URL
// is cut to scheme and host, must be http(s), and is passed as one argument
// (no shell ever sees it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vod {

class BrowserLauncher {
public:
  struct Request {
    std::string browser; // as written, "IEXPLORE.EXE" when none was
    std::string url;     // cut to scheme and host
  };
  struct Command {
    std::string program; // absolute path
    std::vector<std::string> args;
  };

  // The browsers the updater knows without "browser.txt".
  static const std::vector<std::string>& BuiltInBrowsers();

  // Reads the text of "www.txt". Nothing when there is nothing to open: no URL
  // with a "/" after its "://", or a URL that is not a plain http(s) address.
  static std::optional<Request> Parse(std::string_view text);
  // The names in the text of "browser.txt" ("name;name;..."); only plain
  // names, no paths.
  static std::vector<std::string> ParseBrowserList(std::string_view text);

  // `known` are the browser names that may be started besides the built-in
  // ones; `path` is the search path (as $PATH).
  BrowserLauncher(std::vector<std::string> known, std::string path);

  // What Launch would start: the named browser when it is known and found,
  // else xdg-open; nothing when neither is found.
  std::optional<Command> Resolve(const Request& request) const;
  // Starts Resolve's command detached. Its pid, or -1.
  pid_t Launch(const Request& request) const;

private:
  std::string FindInPath(const std::string& file) const;

  std::vector<std::string> known_;
  std::string path_;
};

} // namespace vod
