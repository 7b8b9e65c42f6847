/*
 * Turns a chunk CRC-32 side file into values held until the chunk count is known. Apply moves the
 * held list into use only when its length equals that count; otherwise it may adopt another
 * session's published list for the same file size. Matches then checks data chunks against the
 * list in use and passes any index the list does not cover.
 */
#include "engine/core/http/httpcrclist.h"

#include <zlib.h>

#include <utility>

#include "engine/base/byteorder.h"

namespace vod {

size_t HttpCrcList::Receive(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> list;
  list.reserve(bytes.size() / 4);
  // The condition at + 4 <= size stops before a trailing partial value; for example, 10 bytes give
  // values at offsets 0 and 4, so two in all.
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
    list.push_back(LoadLE32(bytes.data() + at));
  const size_t count = list.size();
  received_ = std::move(list);
  return count;
}

std::optional<size_t> HttpCrcList::Apply(uint64_t file_size, uint64_t chunk_count,
                                         const ChunkCheck& known) {
  std::optional<size_t> refused;
  if (received_) {
    // Moving the list out and resetting received_ first means a held list is consumed exactly
    // once, whether it fits or not.
    std::vector<uint32_t> list = std::move(*received_);
    received_.reset();
    if (Fits(list.size(), chunk_count))
      crcs_ = std::move(list);
    else
      refused = list.size();
  }
  // Another session of the file may have fetched the side file already.
  if (crcs_.empty() && Adoptable(known, file_size, chunk_count))
    crcs_ = known.crcs;
  return refused;
}

ChunkCheck HttpCrcList::CheckFor(uint64_t file_size, uint64_t chunk_count,
                                 const ChunkCheck& known) const {
  ChunkCheck check{file_size, crcs_};
  if (check.crcs.empty() && Adoptable(known, file_size, chunk_count))
    check.crcs = known.crcs;
  return check;
}

bool HttpCrcList::Matches(ChunkIndex index, std::span<const uint8_t> bytes) const {
  if (!Covers(index))
    return true;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
  return crc == crcs_[index];
}

} // namespace vod
