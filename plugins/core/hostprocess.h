// How the plug-ins see and start the host process: only processes of our own
// user count (a host that another user runs is not ours to wait for), and a
// host we start is detached from the browser for good, so that it never
// becomes one of the browser's children (or zombies) and keeps none of the
// browser's pipes (a browser waits for its own standard error to close; the
// host logs through TARSEL_LOG_FILE).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace vod {

// True when a live process of the calling user (real uid) has the executable
// name `name` (see SameExecutableName). Any thread; reads /proc.
bool IsOwnProcessRunning(std::string_view name);

// The real uid of process `pid`, or -1 when it is gone or unreadable.
long ProcessUid(pid_t pid);

// Starts `path` without arguments through a double fork: the program runs in a
// session of its own under the system's reaper, with standard input, output
// and error on /dev/null, no other inherited descriptor and every signal at
// its default. Returns its pid, or -1 with *error set (ENOENT
// for a missing file, EACCES for one that is not executable). Any thread; the
// caller has no child left afterwards.
pid_t StartDetached(const std::string& path, int* error = nullptr);

// Waits up to `timeout_ms` for process `pid` (not necessarily our child) to
// end. True when it has ended (or never existed). Any thread.
bool WaitForProcessExit(pid_t pid, int timeout_ms);

} // namespace vod
