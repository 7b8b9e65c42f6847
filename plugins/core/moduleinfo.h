// Where a plug-in module lives and which program loaded it: the module's
// folder holds the host program and "browser.txt"; the loading program's name
// is the browser's.
#pragma once

#include <string>

namespace vod {

// The full path of the shared object that contains `address_in_module`,
// symbolic links resolved; empty when it cannot be found. Any thread.
std::string ModulePath(const void* address_in_module);

// The folder (with its trailing '/') of the shared object that contains
// `address_in_module`, symbolic links resolved; empty when it cannot be
// found. Any thread.
std::string ModuleFolder(const void* address_in_module);

// The base name of the running program's executable; empty when unreadable.
// Any thread.
std::string ProcessExecutableName();

} // namespace vod
