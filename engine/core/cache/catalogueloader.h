// Loading the catalogue from the store at start.
//
// Files are taken in the order of the stored LRU list, each rebuilt from its
// chunk table (held chunks keep their size; every other state becomes
// absent). Chunk tables that the list does not name — all of them when the
// list is missing, as after a lost lru.db — are taken too, as the least
// recently used, in key order: a file whose table is on disk is never left
// behind unreachable. Listed files without a (valid) table, duplicates and
// damaged records are dropped; when that changed the list, the list is
// written back (or deleted when empty). Finally the file info records set
// each file's channel path and id.
//
// Every record may come from a damaged file: lengths are checked, chunk
// counts are capped at kMaxChunkCount, nothing is trusted.
#pragma once

#include "engine/core/cache/cachecatalogue.h"
#include "engine/core/cache/cataloguesource.h"

namespace vod {

struct CatalogueLoadResult {
  size_t files = 0;
  size_t dropped = 0;  // listed ids without a usable chunk table, duplicates
  size_t unlisted = 0; // tables found that the list did not name
  bool list_rewritten = false;
};

// Fills an empty `catalogue` from `source`. Main engine thread.
CatalogueLoadResult LoadCatalogue(CatalogueSource& source, CacheCatalogue* catalogue);

} // namespace vod
