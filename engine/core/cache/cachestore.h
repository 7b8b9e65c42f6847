// The persistent chunk store: one Berkeley DB environment in the cache folder
// with three B-tree databases.
//
//   "cache.db" (4 KiB pages)   ChunkKey -> chunk bytes
//   "idx.db"   (64 KiB pages)  FileId -> the file's chunk table
//   "lru.db"   (32 KiB pages)  u32 0 -> LRU list, u32 1 -> tracker address,
//                              FileId -> file info, text -> DNS answer
//
// Every operation that changes more than one record runs in one transaction
// (all or nothing). Each kind of transactional operation counts its commits;
// every kCheckpointEvery of a kind a checkpoint removes old log files.
//
// A store that cannot be opened is wiped (databases and log files) and
// created again once: the whole cache is lost rather than half of it. The
// folder is locked while open, so a second engine finds it busy and runs
// without a cache.
//
// Main engine thread only (one transaction at a time). Views returned by
// reads point into the store's read buffer and stay valid until the next
// call on the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/app/persistentstore.h"
#include "engine/core/cache/cataloguesource.h"
#include "engine/wire/fileid.h"

struct __db;
struct __db_env;
struct __db_txn;
struct __dbc;

namespace vod {

class CacheFolderLock;

class CacheStore : public CatalogueSource, public CPersistentStore {
public:
  static constexpr uint32_t kCheckpointEvery = 100;
  static constexpr uint32_t kEnvCacheBytes = 33554432;
  static constexpr uint32_t kLogFileBytes = 2097152;

  enum class Table { kCache, kIdx, kLru };

  // A buffer that Berkeley DB grows with realloc (freed here).
  struct ReadBuffer {
    ReadBuffer() = default;
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    void* data = nullptr;
    uint32_t size = 0;
  };

  CacheStore();
  // Closes the store (CloseStore) if it is open.
  ~CacheStore() override;
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // Locks `folder` (which must exist), opens the environment and the three
  // databases, wiping and retrying once as described above. False when the
  // folder is locked by someone else or the store cannot be opened even after
  // the wipe; the store is then closed and problem() says why.
  bool Open(const std::string& folder);
  // Why the last Open failed (empty after a successful one).
  const std::string& problem() const { return problem_; }
  // The Berkeley DB or errno code of the last failed transactional operation
  // (0 when the last one succeeded).
  int last_error() const { return last_error_; }
  // The file system is full (or the quota used up): nothing is wrong with
  // the store itself.
  static bool IsOutOfSpace(int code);
  // The environment has given up (every later call fails until it is opened
  // again with recovery).
  static bool NeedsRecovery(int code);
  // An operation ran out of disk space. Berkeley DB's log may then be
  // shorter than what its memory pool holds: the store must be closed
  // without flushing and opened again (recovery) once there is room.
  bool out_of_space_seen() const { return out_of_space_seen_; }
  // The text of a Berkeley DB or errno code.
  static std::string ErrorText(int code);
  // Bytes of chunk data committed since the last checkpoint: their pages may
  // still wait in the memory pool for their place on disk.
  uint64_t unflushed_bytes() const { return unflushed_bytes_; }
  // Checkpoint, close the databases and the environment, release the lock.
  // When the checkpoint fails (or the disk ran full) nothing more is flushed:
  // the next open recovers from the log.
  void Close();
  bool is_open() const;
  const std::string& folder() const { return folder_; }

  // Transactional operations; each reports whether its transaction committed.
  bool StoreChunk(const ChunkKey& key, std::span<const uint8_t> data, std::string_view lru,
                  std::string_view records);
  // The chunk's bytes (valid until the next call on the store); none when the
  // read failed or the chunk is not stored. Writes nothing: the LRU list is
  // stored by its owner when it has moved.
  std::optional<std::span<const uint8_t>> LoadChunk(const ChunkKey& key);
  // Removes the chunk, every other stored chunk of its file and the file's
  // chunk table; writes the LRU list.
  bool DeleteFileData(const ChunkKey& key, std::string_view lru);
  bool DeleteChunkData(const ChunkKey& key, std::string_view records);
  // Removes only the chunk's bytes (bytes the chunk table does not count).
  bool DeleteChunkBytes(const ChunkKey& key);
  // Removes the file's chunk table and any chunk bytes left of it, writes the
  // LRU list, then checkpoints.
  bool DropFileRecords(const FileId& id, std::string_view lru);
  bool DeleteFileInfo(const FileId& id);

  // Single-record operations outside transactions.
  std::optional<std::string> GetChunkRecords(const FileId& id) override;
  std::optional<std::string> GetSetting(uint32_t n) override;
  bool PutSetting(uint32_t n, std::string_view bytes) override;
  bool DeleteLruList() override;
  std::optional<std::string> GetNamed(std::string_view key) override;
  bool PutNamed(std::string_view key, std::string_view bytes) override;
  bool PutFileInfo(const FileId& id, std::string_view bytes);
  bool IsLruEmpty() override;

  bool ScanChunkRecords(const RecordVisitor& visit) override;
  // Visits the key of every chunk whose bytes are stored, without reading the
  // bytes; false when the walk failed.
  bool ScanChunkKeys(const std::function<void(const ChunkKey&)>& visit);
  bool ScanLruRecords(const RecordVisitor& visit) override;

  // A cursor walk inside one transaction: BeginScan, NextRecord until false,
  // EndScan. One scan at a time.
  bool BeginScan(Table table);
  bool NextRecord(std::span<const uint8_t>* key, std::span<const uint8_t>* data);
  bool EndScan();

  // txn_checkpoint, then removal of the log files no longer needed.
  bool Checkpoint();
  // Disk bytes of the log files before the current one: what a checkpoint
  // can give back at most. Reads the folder.
  uint64_t OldLogBytes() const;

  uint32_t checkpoints_for_testing() const { return checkpoints_; }

private:
  bool OpenEnvironment();
  void CloseEnvironment();
  bool OpenDatabase(const char* name, uint32_t page_size, __db** out);
  bool OpenDatabases(bool lru_first);
  // `discard`: close without flushing (the files are about to be wiped).
  void CloseDatabases(bool discard = false);
  bool Probe();
  void Wipe();
  __db* Handle(Table table) const;

  __db_txn* BeginTxn();
  // Records `code` as last_error() and returns false.
  bool Fail(int code);
  bool Abort(__db_txn* txn);
  bool Commit(__db_txn* txn, uint32_t* counter);
  bool TxnPut(__db* db, __db_txn* txn, std::span<const uint8_t> key,
              std::span<const uint8_t> value);
  bool TxnDel(__db* db, __db_txn* txn, std::span<const uint8_t> key);
  bool SweepFileData(__db_txn* txn, const FileId& id);
  std::optional<std::string> Get(__db* db, std::span<const uint8_t> key);
  bool Put(__db* db, std::span<const uint8_t> key, std::span<const uint8_t> value);
  bool Scan(Table table, const RecordVisitor& visit);

  std::string folder_;
  std::unique_ptr<CacheFolderLock> lock_;
  __db_env* env_ = nullptr;
  __db* cache_db_ = nullptr;
  __db* idx_db_ = nullptr;
  __db* lru_db_ = nullptr;
  __db_txn* scan_txn_ = nullptr;
  __dbc* scan_cursor_ = nullptr;
  ReadBuffer read_;
  ReadBuffer scan_key_;
  ReadBuffer scan_data_;
  uint32_t store_count_ = 0;
  uint32_t delete_file_count_ = 0;
  uint32_t delete_chunk_count_ = 0;
  uint32_t checkpoints_ = 0;
  std::string problem_;
  int last_error_ = 0;
  uint64_t unflushed_bytes_ = 0;
  bool out_of_space_seen_ = false;
};

} // namespace vod
