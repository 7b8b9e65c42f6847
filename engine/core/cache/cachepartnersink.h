// What the cache manager needs from the partner side: telling partners that a
// chunk is gone, and how many partner links there are (for the tracker
// reports). The overlay and the partner links implement it; until one is
// registered no notice is sent and the count is 0.
#pragma once

#include <cstdint>

#include "engine/wire/fileid.h"

namespace vod {

class CachePartnerSink {
public:
  virtual ~CachePartnerSink() = default;
  // Sends PEER_DELETE_CHUNK for `key` on the link of every partner in the
  // overlay's group for the key's file; does nothing when there is no group.
  // Main engine thread.
  virtual void SendDeleteChunk(const ChunkKey& key) = 0;
  // A chunk from the origin has been stored: PEER_HAVE_CHUNK for `key` to
  // every partner of the file whose buffer map lacks it (a partner's chunk
  // is announced by the links themselves). Main engine thread.
  virtual void SendHaveChunk(const ChunkKey& key) { (void)key; }
  // The number of partner links. Main engine thread.
  virtual uint32_t PartnerLinkCount() = 0;
};

} // namespace vod
