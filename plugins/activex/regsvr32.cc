// regsvr32: the registrar of the control library. Loads the library (which
// then writes nothing to "browser.txt": the registrar is no browser) and calls
// its DllRegisterServer, or DllUnregisterServer with /u.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "plugins/activex/dllexports.h"

namespace {

constexpr char kUsage[] = "Usage: regsvr32 [/u] [/s] LIBRARY\n"
                          "  /u  unregister instead of register\n"
                          "  /s  print nothing on success\n";

} // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (std::strcmp(argv[i], "/s") == 0 || std::strcmp(argv[i], "-s") == 0) {
      silent = true;
    } else if (library == nullptr && argv[i][0] != '-') {
      library = argv[i]; // an absolute path starts with '/' too
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (library == nullptr) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A bare name would make dlopen search the library path, not the folder.
  const std::string path = std::strchr(library, '/') ? library : std::string("./") + library;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "regsvr32: cannot load %s: %s\n", library, dlerror());
    return 3;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<vod::DllRegisterServerFn>(dlsym(module, entry));
  if (fn == nullptr) {
    std::fprintf(stderr, "regsvr32: %s has no %s\n", library, entry);
    dlclose(module);
    return 4;
  }
  const vod::com::HRESULT hr = fn();
  dlclose(module);
  if (!vod::com::Succeeded(hr)) {
    std::fprintf(stderr, "regsvr32: %s failed with 0x%08X\n", entry, static_cast<unsigned>(hr));
    return 5;
  }
  if (!silent)
    std::printf("regsvr32: %s in %s succeeded.\n", entry, library);
  return 0;
}
