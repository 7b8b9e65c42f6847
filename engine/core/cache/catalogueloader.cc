/*
 * Rebuilds the cache catalogue at start from a CatalogueSource in three passes: files named by the
 * stored LRU list, then chunk tables the list does not name, then file info records that set each
 * loaded file's channel. The first two passes tally drops and unlisted finds in a
 * CatalogueLoadResult. If either is nonzero, or the stored list ended in a partial id, the list is
 * written back from the catalogue before file infos are applied. The unlisted pass skips ids the
 * listed pass inserted, and file infos attach only to files that either pass loaded.
 */
#include "engine/core/cache/catalogueloader.h"

#include <set>
#include <vector>

#include "engine/base/logging.h"
#include "engine/core/cache/cacherecords.h"

namespace vod {

namespace {

// Null when the chunk table does not decode, so callers treat a damaged table like a missing one.
std::unique_ptr<CacheFile> FileFromRecords(const FileId& id, std::string_view bytes) {
  std::optional<std::vector<ChunkRecord>> records = DecodeChunkRecords(bytes);
  if (!records)
    return nullptr;
  return std::make_unique<CacheFile>(id, *records);
}

void LoadListed(CatalogueSource& source, CacheCatalogue* catalogue, CatalogueLoadResult* result) {
  if (source.IsLruEmpty())
    return;
  std::optional<std::string> list = source.GetSetting(kLruListSetting);
  if (!list)
    return;
  // A length that is not a whole multiple of kFileIdBytes leaves a partial id at the end; flagging
  // it makes LoadCatalogue write back a clean list even when nothing is dropped.
  if (list->size() % kFileIdBytes != 0)
    result->list_rewritten = true;
  for (const FileId& id : DecodeLruList(*list)) {
    // An id already inserted is a duplicate in the list: the first occurrence wins and later ones
    // count as dropped.
    if (catalogue->Find(id) != nullptr) {
      ++result->dropped;
      continue;
    }
    std::optional<std::string> bytes = source.GetChunkRecords(id);
    std::unique_ptr<CacheFile> file = bytes ? FileFromRecords(id, *bytes) : nullptr;
    if (!file) {
      ++result->dropped;
      continue;
    }
    catalogue->Insert(std::move(file));
  }
}

void LoadUnlisted(CatalogueSource& source, CacheCatalogue* catalogue, CatalogueLoadResult* result) {
  std::vector<std::unique_ptr<CacheFile>> found;
  source.ScanChunkRecords([&](std::span<const uint8_t> key, std::string_view value) {
    // Tables whose key is not a FileId, that belong to a listed file, or that fail to decode are
    // skipped; only the decoded ones count as unlisted.
    std::optional<FileId> id = DecodeFileId(key);
    if (!id || catalogue->Find(*id) != nullptr)
      return;
    if (std::unique_ptr<CacheFile> file = FileFromRecords(*id, value))
      found.push_back(std::move(file));
  });
  result->unlisted = found.size();
  // Inserted at the front in reverse, so that they end up in key order ahead
  // of the listed files.
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    catalogue->Insert(std::move(*it), /*least_recent=*/true);
}

void LoadFileInfos(CatalogueSource& source, CacheCatalogue* catalogue) {
  source.ScanLruRecords([&](std::span<const uint8_t> key, std::string_view value) {
    // Records whose key is not a FileId, that name no loaded file, or whose value fails to decode
    // change nothing.
    std::optional<FileId> id = DecodeFileId(key);
    if (!id)
      return;
    CacheFile* file = catalogue->Find(*id);
    if (file == nullptr)
      return;
    if (std::optional<FileInfo> info = DecodeFileInfo(value))
      file->SetChannel(std::move(info->path), info->channel_id);
  });
}

} // namespace

CatalogueLoadResult LoadCatalogue(CatalogueSource& source, CacheCatalogue* catalogue) {
  CatalogueLoadResult result;
  LoadListed(source, catalogue, &result);
  LoadUnlisted(source, catalogue, &result);
  if (result.dropped > 0 || result.unlisted > 0)
    result.list_rewritten = true;
  if (result.list_rewritten) {
    // An empty catalogue deletes the list record rather than storing an empty one.
    if (catalogue->lru().empty())
      source.DeleteLruList();
    else
      source.PutSetting(kLruListSetting, catalogue->EncodeLru());
  }
  LoadFileInfos(source, catalogue);
  result.files = catalogue->size();
  if (result.dropped > 0 || result.unlisted > 0)
    LOG(LS_INFO) << "cache catalogue rewritten: " << result.dropped << " listed files dropped, "
                 << result.unlisted << " unlisted files taken";
  return result;
}

} // namespace vod
