#include "updater/browserlauncher.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "common/process/processes.h"

namespace vod {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// Accepts a name that could stand alone as one path component: not empty, not "." or "..", with no
// slash or backslash, and with no space, control byte (up to 0x20) or 0x7F.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return c == '/' || c == '\\' || u <= 0x20 || u == 0x7F;
         });
}

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s)
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

} // namespace

const std::vector<std::string>& BrowserLauncher::BuiltInBrowsers() {
  static const std::vector<std::string> kNames = {"IEXPLORE.EXE",  "TTraveler.exe",   "FIREFOX.EXE",
                                                  "Maxthon.exe",   "firefox-esr",     "chromium",
                                                  "google-chrome", "epiphany-browser"};
  return kNames;
}

std::optional<BrowserLauncher::Request> BrowserLauncher::Parse(std::string_view text) {
  Request r;
  text = Trim(text);
  const size_t amp = text.find('&');
  std::string_view url = text;
  // With no "&", the whole text is the URL and the browser defaults to this name.
  r.browser = "IEXPLORE.EXE";
  if (amp != std::string_view::npos) {
    r.browser = std::string(Trim(text.substr(0, amp)));
    url = Trim(text.substr(amp + 1));
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::nullopt;
  const size_t slash = url.find('/', sep + 3);
  if (slash == std::string_view::npos)
    return std::nullopt;
  url = url.substr(0, slash);
  const std::string scheme = Lower(url.substr(0, sep));
  const std::string_view host = url.substr(sep + 3);
  // Only a web address: no other scheme handler, nothing a program could
  // take for an option, no user part.
  if ((scheme != "http" && scheme != "https") || host.empty() ||
      host.find('@') != std::string_view::npos || !PlainName(host))
    return std::nullopt;
  r.url = std::string(url);
  return r;
}

std::vector<std::string> BrowserLauncher::ParseBrowserList(std::string_view text) {
  std::vector<std::string> names;
  size_t pos = 0;
  // The <= test makes the part after the last ";" count too. So "a;;b;" is read as "a", "", "b",
  // "", and PlainName drops the empty parts.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view name = Trim(text.substr(pos, end - pos));
    if (PlainName(name))
      names.emplace_back(name);
    pos = end + 1;
  }
  return names;
}

BrowserLauncher::BrowserLauncher(std::vector<std::string> known, std::string path)
    : known_(std::move(known)), path_(std::move(path)) {
  const auto& builtin = BuiltInBrowsers();
  // The built-in names are appended after the caller's names, so Resolve accepts both sets.
  known_.insert(known_.end(), builtin.begin(), builtin.end());
}

std::string BrowserLauncher::FindInPath(const std::string& file) const {
  size_t pos = 0;
  // Walks the colon-separated entries of path_ in order and returns the first executable match. An
  // empty path_ gives one empty entry, which is skipped.
  while (pos <= path_.size()) {
    size_t end = path_.find(':', pos);
    if (end == std::string::npos)
      end = path_.size();
    const std::string dir = path_.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/')
      continue; // a relative entry would depend on where we happen to run
    const std::string candidate = dir + "/" + file;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

std::optional<BrowserLauncher::Command> BrowserLauncher::Resolve(const Request& request) const {
  // The browser must be a plain name and match a known one under SameExecutableName; an unknown or
  // path-like name goes straight to the xdg-open fallback.
  const bool known = PlainName(request.browser) &&
                     std::any_of(known_.begin(), known_.end(), [&](const std::string& k) {
                       return SameExecutableName(k, request.browser);
                     });
  if (known) {
    // "FIREFOX.EXE" is started as "firefox" here.
    std::string file = request.browser;
    if (file.size() > 4 && Lower(file.substr(file.size() - 4)) == ".exe")
      file.resize(file.size() - 4);
    // The name as written is tried before its lower-case form, so "Maxthon.exe" is looked for as
    // "Maxthon" and then as "maxthon".
    for (const std::string& candidate : {file, Lower(file)}) {
      const std::string found = FindInPath(candidate);
      if (!found.empty())
        return Command{found, {request.url}};
    }
  }
  // Also reached when a known browser is not found in any absolute path entry.
  const std::string opener = FindInPath("xdg-open");
  if (opener.empty())
    return std::nullopt;
  return Command{opener, {request.url}};
}

pid_t BrowserLauncher::Launch(const Request& request) const {
  const std::optional<Command> command = Resolve(request);
  if (!command)
    return -1;
  return SpawnDetached(command->program, command->args);
}

} // namespace vod
