// An INI file as the updater's settings and the server's version description
// use it: sections of "key=value" lines, names compared case-insensitively,
// blanks around names and values dropped, ";" and "#" lines ignored, the first
// of repeated keys winning. Unlike a fixed buffer read, nothing is cut short:
// a file above the size limit is refused as a whole, and callers check value
// lengths themselves.
//
// Invariants: sections_ keeps file order; within a section keys keep file
// order and each name (case-folded) appears once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class IniFile {
public:
  // Parses `text`; lines before the first section header and lines without
  // "=" are ignored. Never fails.
  static IniFile Parse(std::string_view text);
  // Reads and parses `path`. Nothing when the file cannot be read or holds
  // more than `max_bytes` bytes (*error says which).
  static std::optional<IniFile> Load(const std::string& path, size_t max_bytes,
                                     std::string* error = nullptr);

  // The value of `key` in `section`, when present.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // The key names of `section` in file order (empty for a missing section).
  std::vector<std::string> KeyNames(std::string_view section) const;
  bool HasSection(std::string_view section) const;
  // Sets a value, adding the section and key at the end when missing.
  void Set(std::string_view section, std::string_view key, std::string_view value);

  // The file's text: every section with its keys, "key=value" lines.
  std::string Serialize() const;
  // Writes Serialize() to `path` through a temporary file that is flushed to
  // disk and renamed over it, so a crash leaves the old or the new file. The
  // file's mode is kept. False on any file-system error.
  bool SaveAtomic(const std::string& path) const;

private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Section* Find(std::string_view section) const;

  std::vector<Section> sections_;
};

// Case-insensitive ASCII comparison of INI names.
bool SameIniName(std::string_view a, std::string_view b);

} // namespace vod
