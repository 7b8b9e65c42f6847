// A small file-backed key store that keeps the Windows key paths as names, so
// that identities and settings written by one program are found by the others.
// A key is a directory under the root, a value a file in it; the default
// (unnamed) value uses a reserved file name. Writes are atomic (temporary file,
// then rename), so a crash never leaves half a value behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class RegistryKey {
public:
  // The store's root when no setting names one: ~/.local/share/tarsel/registry.
  static std::string DefaultRoot();

  // Opens the key at `path` ("HKEY_LOCAL_MACHINE\\SOFTWARE\\..."), creating
  // the missing levels. Nothing when the path is malformed (an empty, "." or
  // ".." component) or the folders cannot be made.
  static std::optional<RegistryKey> Create(const std::string& root, std::string_view path);
  // Opens an existing key; nothing when it does not exist.
  static std::optional<RegistryKey> Open(const std::string& root, std::string_view path);
  // Removes the key and everything below it. True when it is gone afterwards.
  static bool Delete(const std::string& root, std::string_view path);

  // Reads a value; at most `max_bytes` bytes are returned. An empty name is the
  // default value. Nothing when the value is absent or unreadable.
  std::optional<std::string> Query(std::string_view name, size_t max_bytes = 1 << 20) const;
  // Writes a value atomically. False on any file-system error.
  bool Set(std::string_view name, std::string_view data) const;
  // Removes a value. True when it is gone afterwards.
  bool Remove(std::string_view name) const;
  // Names of the values of this key (the default value as "").
  std::vector<std::string> ValueNames() const;

  const std::string& dir() const { return dir_; }

private:
  explicit RegistryKey(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> ValuePath(std::string_view name) const;

  std::string dir_;
};

} // namespace vod
