// Loading the catalogue from stored records, damaged ones included.
#include <gtest/gtest.h>

#include "engine/core/cache/catalogueloader.h"
#include "tests/engine/core/cache/memorycataloguesource.h"

namespace vod {
namespace {

using test::MemoryCatalogueSource;

FileId Id(uint8_t seed) {
  FileId id;
  id.bytes.fill(seed);
  return id;
}

// A chunk table with the given (state, size) per chunk.
std::string Table(std::vector<std::pair<uint32_t, uint32_t>> chunks) {
  std::vector<ChunkRecord> records;
  for (auto [state, size] : chunks)
    records.push_back({state, 777, size});
  return EncodeChunkRecords(records);
}

TEST(CatalogueLoaderTest, ListedFilesLoadInListOrder) {
  MemoryCatalogueSource source;
  source.idx[source.Key(Id(1))] = Table({{6, 10}, {7, 0}, {6, 5}});
  source.idx[source.Key(Id(2))] = Table({{6, 100}, {5, 50}});
  source.lru[source.Key(kLruListSetting)] = EncodeLruList(std::vector<FileId>{Id(2), Id(1)});
  source.lru[source.Key(Id(1))] = *EncodeFileInfo("course/a.flv", 9);
  source.lru[source.Key(kTrackerAddressSetting)] = "tracker";
  CacheCatalogue catalogue;
  const CatalogueLoadResult result = LoadCatalogue(source, &catalogue);
  EXPECT_EQ(result.files, 2u);
  EXPECT_FALSE(result.list_rewritten);
  EXPECT_EQ(catalogue.lru(), (std::vector<FileId>{Id(2), Id(1)}));
  EXPECT_EQ(catalogue.total_bytes(), 115u); // the requested chunk does not count
  const CacheFile* a = catalogue.Find(Id(1));
  EXPECT_EQ(a->chunk_count(), 3u);
  EXPECT_EQ(a->held_count(), 2u);
  EXPECT_EQ(a->path(), "course/a.flv");
  EXPECT_EQ(a->channel_id(), 9u);
  EXPECT_EQ(catalogue.Find(Id(2))->State(1), kChunkAbsent);
}

TEST(CatalogueLoaderTest, EmptyLruDatabaseRebuildsFromTheTables) {
  MemoryCatalogueSource source;
  source.idx[source.Key(Id(3))] = Table({{6, 1}});
  source.idx[source.Key(Id(1))] = Table({{6, 2}});
  source.idx["short key"] = Table({{6, 4}});
  CacheCatalogue catalogue;
  const CatalogueLoadResult result = LoadCatalogue(source, &catalogue);
  EXPECT_EQ(result.unlisted, 2u);
  EXPECT_EQ(catalogue.lru(), (std::vector<FileId>{Id(1), Id(3)}));
  EXPECT_EQ(source.GetSetting(kLruListSetting), catalogue.EncodeLru());
}

TEST(CatalogueLoaderTest, DamagedListIsRepairedAndRewritten) {
  MemoryCatalogueSource source;
  source.idx[source.Key(Id(1))] = Table({{6, 1}});
  source.idx[source.Key(Id(2))] = "short";         // no whole record
  source.idx[source.Key(Id(4))] = Table({{6, 8}}); // on disk, not on the list
  // Id(1) twice, Id(2) damaged, Id(3) without a table, 5 stray bytes.
  source.lru[source.Key(kLruListSetting)] =
      EncodeLruList(std::vector<FileId>{Id(1), Id(2), Id(3), Id(1)}) + "stray";
  CacheCatalogue catalogue;
  const CatalogueLoadResult result = LoadCatalogue(source, &catalogue);
  EXPECT_EQ(result.dropped, 3u);
  EXPECT_EQ(result.unlisted, 1u);
  EXPECT_TRUE(result.list_rewritten);
  // The unlisted table is taken as the least recently used.
  EXPECT_EQ(catalogue.lru(), (std::vector<FileId>{Id(4), Id(1)}));
  EXPECT_EQ(catalogue.total_bytes(), 9u);
  EXPECT_EQ(source.GetSetting(kLruListSetting), catalogue.EncodeLru());
}

TEST(CatalogueLoaderTest, ListOfNothingUsableIsDeleted) {
  MemoryCatalogueSource source;
  source.lru[source.Key(kLruListSetting)] = EncodeLruList(std::vector<FileId>{Id(5)});
  source.lru["example.com"] = "\x01\x01\x02\x03\x04";
  CacheCatalogue catalogue;
  LoadCatalogue(source, &catalogue);
  EXPECT_EQ(catalogue.size(), 0u);
  EXPECT_FALSE(source.GetSetting(kLruListSetting));
  EXPECT_EQ(source.lru.size(), 1u);
}

TEST(CatalogueLoaderTest, FailingScansStillLoadTheListedFiles) {
  MemoryCatalogueSource source;
  source.idx[source.Key(Id(1))] = Table({{6, 1}});
  source.lru[source.Key(kLruListSetting)] = EncodeLruList(std::vector<FileId>{Id(1)});
  source.fail_scans = true;
  CacheCatalogue catalogue;
  EXPECT_EQ(LoadCatalogue(source, &catalogue).files, 1u);
}

} // namespace
} // namespace vod
