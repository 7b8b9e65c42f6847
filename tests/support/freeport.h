// Ports for tests that start a server (ours, nginx, a child engine) which
// binds the port itself.
#pragma once

#include <cstdint>
#include <sys/socket.h>

namespace vod::test {

// A port that no socket of `type` (SOCK_STREAM or SOCK_DGRAM) held on any
// address a moment ago: the kernel's pick for a wildcard bind, given back at
// once. Free unless someone takes it first. 0 when none could be had.
uint16_t FreePort(int type = SOCK_STREAM);

} // namespace vod::test
