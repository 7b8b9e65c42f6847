// A chunk as passed between modules: its key and a view of its bytes.
//
// The bytes are not owned. A chunk returned by the cache points into the
// store's read buffer and stays valid only until the next store operation;
// callers copy or send it at once.
#pragma once

#include <cstdint>
#include <span>

#include "engine/wire/fileid.h"

namespace vod {

struct Chunk {
  ChunkKey key;
  const uint8_t* data = nullptr;
  uint32_t length = 0;

  std::span<const uint8_t> bytes() const { return {data, length}; }
};

} // namespace vod
