// A stand-in browser for the browser record: loads the plug-in library given
// on the command line (running its module initialisation, which records this
// program's name) and unloads it. Copies of it under browser names ("firefox",
// "firefox-esr") are the browsers of the tests.
#include <cstdio>
#include <dlfcn.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pluginloader LIBRARY\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "pluginloader: %s\n", dlerror());
    return 1;
  }
  dlclose(lib);
  return 0;
}
