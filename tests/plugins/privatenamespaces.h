// The plug-in harness runs each test binary in namespaces of its own: network
// (the host's window names are abstract sockets, per network namespace), PID
// with its own /proc (process lookups see only the processes started here)
// and mount. The test process becomes the namespace's first process, so every
// host a plug-in starts is reparented to it and ends with it.
#pragma once

namespace vod::test {

// Forks into the new namespaces: returns true in the child, which goes on to
// run the tests; the parent waits for it and exits with its status. False
// (and no fork) when the namespaces cannot be made; a non-root user gets a user
// namespace first. Call from main before any thread exists.
bool EnterPrivateNamespaces();

// True once EnterPrivateNamespaces succeeded in this process.
bool InPrivateNamespaces();

} // namespace vod::test
