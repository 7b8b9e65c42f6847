// A peer known to hold a file, learned from the tracker or from gossip, that
// this engine may join.
#pragma once

#include <cstdint>

#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

struct CCandidate {
  static constexpr int kNew = 0;
  static constexpr int kJoined = 1; // connecting or connected
  static constexpr int kRetry = 2;  // waiting for its retry tick

  PeerId identity{};
  CPeerAddrInfo address;
  int state = kNew;
  uint32_t retry_tick = 0;
  uint32_t failures = 0;
  // Learned from gossip only (not in the connect order): such entries expire.
  bool from_gossip = false;
  uint32_t learned_tick = 0;
};

} // namespace vod
