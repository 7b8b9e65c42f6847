// Process plumbing shared by the namespace labs (NetLab, NetNs): running a
// program inside a network namespace, collecting its output, and clearing
// namespaces left by runs that crashed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vod::test::labexec {

// The absolute path of a program, searched in PATH and the sbin folders;
// empty when not found. A path that is already absolute is returned as is.
std::string FindProgram(const std::string& name);

// An fd on /run/netns/<ns> (close-on-exec), or -1.
int OpenNamespace(const std::string& ns);

// fork + exec of argv (argv[0] absolute) with `env` added to this process's
// environment, inside the namespace of `netns_fd` when >= 0, standard input,
// output and error on the given fds when >= 0. Everything is prepared before
// the fork: the test process has other threads, so the child only makes
// async-signal-safe calls. The pid, or -1.
pid_t ForkExec(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int netns_fd, int in_fd, int out_fd, int err_fd);

// Runs argv (in `ns` when not empty) and waits; its exit status, or -1 when
// it could not run or did not exit. Standard output and error go, in order,
// to *output (when not null). The output is collected in an unlinked file,
// not a pipe, so that a daemon the program leaves behind cannot hold the
// call up.
int RunCapture(const std::vector<std::string>& argv, const std::string& ns, std::string* output);

// SIGKILLs every process inside `ns`.
void KillAllIn(const std::string& ns);

// Deletes the namespaces named "<prefix><pid>..." whose process has gone,
// killing what still runs inside them first.
void SweepStaleNamespaces(const std::string& prefix);

} // namespace vod::test::labexec
