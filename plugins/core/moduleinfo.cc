/*
 * Finds a loaded shared object through dladdr, resolves its links with realpath and derives its
 * folder by cutting after the last '/'. The running program's name comes from /proc/self/exe.
 */
#include "plugins/core/moduleinfo.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace vod {

std::string ModulePath(const void* address_in_module) {
  Dl_info info{};
  if (dladdr(address_in_module, &info) == 0 || info.dli_fname == nullptr)
    return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr)
    return {};
  return resolved;
}

std::string ModuleFolder(const void* address_in_module) {
  const std::string path = ModulePath(address_in_module);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {};
  // For "/a/b/lib.so" this keeps "/a/b/".
  return path.substr(0, slash + 1);
}

std::string ProcessExecutableName() {
  char exe[PATH_MAX];
  // readlink adds no terminating NUL, so `n` alone bounds the string.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0)
    return {};
  const std::string path(exe, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

} // namespace vod
