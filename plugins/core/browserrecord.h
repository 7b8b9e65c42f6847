// "browser.txt" in the plug-in folder: the executable names of the browsers
// that loaded a plug-in, each followed by ';', lower case. The updater reads
// it to know which browsers to close before it replaces plug-in files.
//
// Entries are compared whole (a recorded "firefox-esr" does not stand for
// "firefox"), and the read-check-append runs under an exclusive lock on the
// file, so two browsers starting together neither lose nor double a name.
#pragma once

#include <string>
#include <string_view>

namespace vod {

class BrowserRecord {
public:
  enum class Result {
    kAppended,   // the name was added
    kPresent,    // the name was already there
    kRegistrar,  // the registrar loaded the module: nothing is written
    kNoName,     // no folder or no browser name
    kUnwritable, // the file could not be opened, locked or written
  };

  // `folder` ends with '/'; the file is folder + "browser.txt".
  explicit BrowserRecord(std::string folder) : folder_(std::move(folder)) {}

  // Adds `browser` (an executable name, lower-cased here) unless it is already
  // recorded or it is the registrar ("regsvr32"). Any thread; blocks while
  // another process holds the file's lock.
  Result Record(std::string_view browser) const;

  // True when the ';'-separated `text` holds `name` as a whole entry,
  // compared without regard to case.
  static bool ContainsEntry(std::string_view text, std::string_view name);

  std::string path() const { return folder_ + "browser.txt"; }

private:
  std::string folder_;
};

} // namespace vod
