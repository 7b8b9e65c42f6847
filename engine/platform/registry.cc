/*
 * Maps backslash-separated key paths onto directories under a root, and values onto files in them.
 * Every path goes through KeyDir and every value name through ValuePath, which reject empty, dot,
 * slash and NUL components, so no name leaves the key's directory. Set writes a temporary file in
 * the key directory, syncs it and renames it over the value. Query reads the value back up to a
 * byte cap.
 */
#include "engine/platform/registry.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vod {
namespace {

namespace fs = std::filesystem;

// The default value's file name; no named value can take it because a value
// name may not start with "@".
constexpr char kDefaultValueFile[] = "@default";

bool ValidComponent(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

std::optional<std::string> KeyDir(const std::string& root, std::string_view path) {
  std::string dir = root;
  size_t pos = 0;
  // Using <= lets a trailing backslash or an empty path produce one empty component, which fails
  // validation: "A\\B" gives root/A/B, while "A\\" or "" gives nothing.
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view c = path.substr(pos, end - pos);
    if (!ValidComponent(c))
      return std::nullopt;
    dir += '/';
    dir += c;
    pos = end + 1;
  }
  return dir;
}

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

} // namespace

std::string RegistryKey::DefaultRoot() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : "/tmp") +
         "/.local/share/tarsel/registry";
}

std::optional<RegistryKey> RegistryKey::Create(const std::string& root, std::string_view path) {
  auto dir = KeyDir(root, path);
  if (!dir)
    return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // Success is judged by the directory existing afterwards, so a key already present opens even
  // when creation reports an error.
  if (!fs::is_directory(*dir, ec))
    return std::nullopt;
  return RegistryKey(*dir);
}

std::optional<RegistryKey> RegistryKey::Open(const std::string& root, std::string_view path) {
  auto dir = KeyDir(root, path);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec))
    return std::nullopt;
  return RegistryKey(*dir);
}

bool RegistryKey::Delete(const std::string& root, std::string_view path) {
  auto dir = KeyDir(root, path);
  if (!dir)
    return false;
  std::error_code ec;
  fs::remove_all(*dir, ec);
  // A key that never existed also counts as deleted.
  return !fs::exists(*dir, ec);
}

std::optional<std::string> RegistryKey::ValuePath(std::string_view name) const {
  if (name.empty())
    return dir_ + "/" + kDefaultValueFile;
  // Named values may not begin with @, so none can collide with the default value's file.
  if (!ValidComponent(name) || name.front() == '@')
    return std::nullopt;
  return dir_ + "/" + std::string(name);
}

std::optional<std::string> RegistryKey::Query(std::string_view name, size_t max_bytes) const {
  const auto path = ValuePath(name);
  if (!path)
    return std::nullopt;
  const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < max_bytes) {
    const size_t want = std::min(sizeof(buf), max_bytes - out.size());
    const ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR)
      continue;
    // A return of zero at end of file, or a non-interrupt error, stops the loop; the bytes read so
    // far are still returned.
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool RegistryKey::Set(std::string_view name, std::string_view data) const {
  const auto path = ValuePath(name);
  if (!path)
    return false;
  // The temporary file sits in the key directory, so rename stays on one file system and replaces
  // the value in one step; on any failure the temporary file is unlinked.
  std::string tmp = dir_ + "/.tmp.XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0)
    return false;
  const bool ok = WriteAll(fd, data) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path->c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool RegistryKey::Remove(std::string_view name) const {
  const auto path = ValuePath(name);
  if (!path)
    return false;
  // A value that is already absent counts as removed.
  return unlink(path->c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> RegistryKey::ValueNames() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (!entry.is_regular_file(ec))
      continue;
    const std::string file = entry.path().filename().string();
    // The default value is reported as an empty name, and leftover temporary files are skipped.
    if (file == kDefaultValueFile)
      names.emplace_back();
    else if (file.rfind(".tmp.", 0) != 0)
      names.push_back(file);
  }
  return names;
}

} // namespace vod
