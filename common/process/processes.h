// Processes by executable name, and starting a program detached: the process
// snapshot and ShellExecute of the programs that watch or start each other
// (the host starts the updater, the plug-ins start the host).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vod {

// True when two executable names name the same program: their base names
// compared case-insensitively, a trailing ".exe" ignored on either side
// ("Tarsel.exe" matches "/opt/tarsel/Tarsel").
bool SameExecutableName(std::string_view a, std::string_view b);

// Live processes (zombies excluded) of this process's effective user whose
// command name or executable file has the executable name `name`. Any
// thread; reads /proc.
std::vector<pid_t> FindProcesses(std::string_view name);
bool IsProcessRunning(std::string_view name);

// Starts `path` with `args` (argv[1..]) in a session of its own, with every
// signal unblocked and at its default action, and returns at once. The pid,
// or -1 with *error set to the errno (ENOENT for a missing file). The caller
// reaps the child with ReapChild. Any thread.
pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                    int* error = nullptr);

// Collects the exit of child `pid` if it has ended; true then (also when pid
// is not our child any more). Never blocks.
bool ReapChild(pid_t pid);

} // namespace vod
