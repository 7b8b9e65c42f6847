/*
 * Parses INI text into ordered sections of key/value entries, looks values up by case-insensitive
 * name, edits them, and writes them back. Parse walks the lines while tracking the current
 * section, merges a repeated header into the first section of that name, and keeps the first value
 * of each key. Set, Serialize and SaveAtomic work on the same vectors, and SaveAtomic keeps the
 * existing file's permission bits through WriteFileAtomic.
 */
#include "updater/inifile.h"

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/fileio.h"

namespace vod {
namespace {

std::string_view Trim(std::string_view s) {
  // isspace includes '\r', so CRLF lines lose it here.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// A value wrapped in matching quotes loses them, as profile reads do.
std::string_view Unquote(std::string_view s) {
  // Only a matching pair is removed: a lone quote, or "'a\"", is kept as written.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

} // namespace

bool SameIniName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Sizes are compared first; then each byte is compared after std::tolower.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // A header without ']' is skipped and the current section stays; text after ']' is ignored.
      const size_t close = line.find(']');
      if (close == std::string_view::npos)
        continue;
      const std::string_view name = Trim(line.substr(1, close - 1));
      // Find returns a const pointer into ini.sections_, which this function owns, hence the cast;
      // a repeated header continues the earlier section.
      current = const_cast<Section*>(ini.Find(name));
      if (current == nullptr) {
        ini.sections_.push_back({std::string(name), {}});
        // current is taken again after each push_back, because pushing can move the elements.
        current = &ini.sections_.back();
      }
      continue;
    }
    const size_t eq = line.find('=');
    // Keys before any header and lines without '=' are dropped.
    if (current == nullptr || eq == std::string_view::npos)
      continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty())
      continue;
    // The first of repeated keys wins: "a=1" then "A=2" keeps 1.
    bool seen = false;
    for (const Entry& e : current->entries)
      seen = seen || SameIniName(e.key, key);
    if (!seen)
      current->entries.push_back(
          {std::string(key), std::string(Unquote(Trim(line.substr(eq + 1))))});
  }
  return ini;
}

std::optional<IniFile> IniFile::Load(const std::string& path, size_t max_bytes,
                                     std::string* error) {
  std::string text;
  // The size-limited read fills *error when it fails.
  if (!ReadWholeFile(path, max_bytes, &text, error))
    return std::nullopt;
  return Parse(text);
}

const IniFile::Section* IniFile::Find(std::string_view section) const {
  for (const Section& s : sections_) {
    if (SameIniName(s.name, section))
      return &s;
  }
  return nullptr;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (s == nullptr)
    return std::nullopt;
  for (const Entry& e : s->entries) {
    if (SameIniName(e.key, key))
      return e.value;
  }
  return std::nullopt;
}

std::vector<std::string> IniFile::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* s = Find(section)) {
    for (const Entry& e : s->entries)
      names.push_back(e.key);
  }
  return names;
}

bool IniFile::HasSection(std::string_view section) const {
  return Find(section) != nullptr;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  // A missing section goes at the end; an existing key keeps the spelling of its name and gets the
  // new value.
  Section* s = const_cast<Section*>(Find(section));
  if (s == nullptr) {
    sections_.push_back({std::string(section), {}});
    s = &sections_.back();
  }
  for (Entry& e : s->entries) {
    if (SameIniName(e.key, key)) {
      e.value = std::string(value);
      return;
    }
  }
  s->entries.push_back({std::string(key), std::string(value)});
}

std::string IniFile::Serialize() const {
  std::string out;
  for (const Section& s : sections_) {
    // Comments, blank lines and removed quotes are not written back.
    out += "[" + s.name + "]\n";
    for (const Entry& e : s.entries)
      out += e.key + "=" + e.value + "\n";
  }
  return out;
}

bool IniFile::SaveAtomic(const std::string& path) const {
  mode_t mode = 0644;
  struct stat st {};
  // stat follows links; only the permission bits are kept, and a missing file gets 0644.
  if (stat(path.c_str(), &st) == 0)
    mode = st.st_mode & 07777;
  return WriteFileAtomic(path, Serialize(), mode);
}

} // namespace vod
