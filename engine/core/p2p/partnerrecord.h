// A partner for one file over one link: who it is, which chunks of the file
// it holds (its last buffer map), and what went each way.
#pragma once

#include <cstdint>

#include "engine/wire/chunkbitmap.h"
#include "engine/wire/fileid.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

struct CPartnerRecord {
  // This engine joined the partner / the partner joined this engine.
  static constexpr int kOutgoing = 0;
  static constexpr int kIncoming = 1;

  uint32_t link_id = 0;
  int role = kOutgoing;
  FileId file;
  // Starts with one chunk; replaced by every buffer map received.
  ChunkBitmap bitmap{1};
  PeerId identity{};
  CPeerAddrInfo address;
  uint32_t chunks_sent_in_period = 0;
  uint32_t chunks_received_in_period = 0;
  uint32_t chunks_received = 0;
  uint32_t chunks_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
};

} // namespace vod
