/*
 * Keeps the cache in a Berkeley DB environment in one folder with three btree databases: cache.db
 * holds chunk bytes by ChunkKey, idx.db holds each file's chunk table by FileId, and lru.db holds
 * the LRU list, numbered settings, named values and file info. Open takes the folder lock, opens
 * the environment with recovery and the databases, then probes them; damage leads to a wipe and
 * one retry, while a full disk returns false without wiping. Writes spanning several tables share
 * one transaction, and Commit checkpoints after a set number of commits of each kind. Single reads
 * share the realloc'd read_ buffer and scans share scan_key_/scan_data_, so a returned span lasts
 * only until the next read of the same kind.
 */
#include "engine/core/cache/cachestore.h"

#include <db.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/logging.h"
#include "engine/core/cache/cachefolderlock.h"
#include "engine/core/cache/cacherecords.h"

namespace vod {

namespace {

// Page sizes are passed to set_pagesize in OpenDatabase before each database is opened.
constexpr uint32_t kCachePageSize = 4096;
constexpr uint32_t kIdxPageSize = 65536;
constexpr uint32_t kLruPageSize = 32768;
// Wipe deletes exactly these three names plus log.* files, so any new database file must be added
// there too.
constexpr const char* kCacheDbName = "cache.db";
constexpr const char* kIdxDbName = "idx.db";
constexpr const char* kLruDbName = "lru.db";

// Berkeley DB's own error texts go to the engine log.
void OnDbError(const DB_ENV*, const char* prefix, const char* message) {
  LOG(LS_ERROR) << (prefix != nullptr ? prefix : "") << message;
}

// Berkeley DB takes keys and values through non-const pointers but does not
// change input buffers.
DBT InputDbt(std::span<const uint8_t> bytes) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = const_cast<uint8_t*>(bytes.data());
  dbt.size = static_cast<u_int32_t>(bytes.size());
  return dbt;
}

// DB_DBT_REALLOC lets Berkeley DB realloc buffer->data to fit the record. Keep must run after
// every get to pick up the moved pointer, and ~ReadBuffer releases it with free.
DBT OutputDbt(CacheStore::ReadBuffer* buffer) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = buffer->data;
  dbt.ulen = buffer->size;
  dbt.flags = DB_DBT_REALLOC;
  return dbt;
}

// After a realloc get the buffer may have moved; keep the new one.
void Keep(CacheStore::ReadBuffer* buffer, const DBT& dbt) {
  // The size only grows. Reading a 4000-byte chunk and then a 100-byte setting leaves it at 4000,
  // which keeps it a capacity rather than the last length.
  buffer->data = dbt.data;
  if (dbt.size > buffer->size)
    buffer->size = dbt.size;
}

std::span<const uint8_t> ViewOf(const DBT& dbt) {
  return {static_cast<const uint8_t*>(dbt.data), dbt.size};
}

} // namespace

CacheStore::ReadBuffer::~ReadBuffer() {
  std::free(data);
}

CacheStore::CacheStore() = default;

CacheStore::~CacheStore() {
  Close();
}

// Every handle must be set. OpenDatabases(true) relies on this to report a partial open.
bool CacheStore::is_open() const {
  return env_ != nullptr && cache_db_ != nullptr && idx_db_ != nullptr && lru_db_ != nullptr;
}

// A second Open returns the current state, even when given another folder.
bool CacheStore::Open(const std::string& folder) {
  if (env_ != nullptr)
    return is_open();
  problem_.clear();
  // The lock is taken first, so the environment is never opened or wiped while another holder has
  // the folder.
  lock_ = CacheFolderLock::Acquire(folder, &problem_);
  if (!lock_)
    return false;
  folder_ = folder;
  // Any environment failure other than a full disk is treated as damage: logs and databases are
  // wiped and the open is tried once more.
  if (!OpenEnvironment()) {
    CloseEnvironment();
    // A full disk is no damage: the store is recovered once there is room.
    if (IsOutOfSpace(last_error_)) {
      lock_.reset();
      return false;
    }
    Wipe();
    if (!OpenEnvironment()) {
      CloseEnvironment();
      lock_.reset();
      return false;
    }
  }
  // This first attempt opens idx.db first and stops at the first database that fails.
  if (OpenDatabases(false) && Probe())
    return true;
  if (IsOutOfSpace(last_error_)) {
    problem_ = "the disk is full: " + ErrorText(last_error_);
    CloseDatabases(/*discard=*/true);
    CloseEnvironment();
    lock_.reset();
    return false;
  }
  // The environment goes down with the databases before the wipe: its log
  // still names the files that are about to disappear.
  CloseDatabases(/*discard=*/true);
  CloseEnvironment();
  Wipe();
  // After the wipe, all three databases are attempted whatever happens to each one.
  if (OpenEnvironment() && OpenDatabases(true) && Probe())
    return true;
  // Keeps an earlier, more specific problem such as the environment open error.
  if (problem_.empty())
    problem_ = std::string("the store cannot be written: ") + db_strerror(last_error_);
  CloseDatabases(/*discard=*/true);
  CloseEnvironment();
  lock_.reset();
  return false;
}

// Even without an environment the folder lock is released.
void CacheStore::Close() {
  if (env_ == nullptr) {
    lock_.reset();
    return;
  }
  // An open scan's cursor and transaction must end before its database closes.
  if (scan_cursor_ != nullptr || scan_txn_ != nullptr)
    EndScan();
  // A checkpoint is skipped once the disk was full. Without a successful checkpoint the databases
  // close with DB_NOSYNC, and the DB_RECOVER run at the next Open rebuilds their state from the
  // log.
  const bool flushed = is_open() && !out_of_space_seen_ && Checkpoint();
  CloseDatabases(/*discard=*/!flushed);
  CloseEnvironment();
  lock_.reset();
  // Cleared so the next Open starts without a stale disk-full mark.
  out_of_space_seen_ = false;
}

bool CacheStore::OpenEnvironment() {
  // If creation fails env_ stays null. Any later setup failure leaves env_ set, so Open's
  // CloseEnvironment call releases the handle.
  DB_ENV* env = nullptr;
  int ret = db_env_create(&env, 0);
  if (ret != 0) {
    std::printf("db_env_create: %s\n", db_strerror(ret));
    env_ = nullptr;
    return false;
  }
  env_ = env;
  env->set_errcall(env, &OnDbError);
  if ((ret = env->set_cachesize(env, 0, kEnvCacheBytes, 0)) != 0) {
    std::printf("DB_ENV->set_cachesize : %s\n", db_strerror(ret));
    return false;
  }
  if ((ret = env->set_lg_max(env, kLogFileBytes)) != 0) {
    std::printf("DB_ENV->set_lg_max : %s\n", db_strerror(ret));
    return false;
  }
  // DB_AUTO_COMMIT makes calls without a transaction, such as Put and DeleteLruList, commit on
  // their own. DB_TXN_WRITE_NOSYNC writes the log at commit without syncing it.
  if ((ret = env->set_flags(env, DB_AUTO_COMMIT | DB_TXN_WRITE_NOSYNC, 1)) != 0) {
    std::printf("DB_ENV->set_flags : %s\n", db_strerror(ret));
    return false;
  }
  // Log files no longer needed for recovery are removed automatically, alongside the explicit
  // log_archive call in Checkpoint.
  if ((ret = env->log_set_config(env, DB_LOG_AUTO_REMOVE, 1)) != 0) {
    std::printf("DB_ENV->log_set_config : %s\n", db_strerror(ret));
    return false;
  }
  // The log repeats what the databases hold: the owner's alone, as they are.
  if ((ret = env->set_lg_filemode(env, 0600)) != 0) {
    std::printf("DB_ENV->set_lg_filemode : %s\n", db_strerror(ret));
    return false;
  }
  // Recovery runs on every open: a previous run may have been killed.
  const uint32_t flags = DB_CREATE | DB_RECOVER | DB_INIT_MPOOL | DB_INIT_TXN | DB_PRIVATE;
  // Only this failure sets last_error_; earlier setup failures leave it as it was. DB_PRIVATE
  // keeps the environment's regions in this process's memory.
  if ((ret = env->open(env, folder_.c_str(), flags, 0600)) != 0) {
    LOG(LS_INFO) << "DB_ENV->open :" << db_strerror(ret);
    problem_ = std::string("the store cannot be opened: ") + db_strerror(ret);
    last_error_ = ret;
    return false;
  }
  return true;
}

void CacheStore::CloseEnvironment() {
  if (env_ != nullptr)
    env_->close(env_, 0);
  env_ = nullptr;
}

// On failure the half-made handle is closed and *out stays null. DB_CREATE gives a freshly wiped
// folder empty databases; the name is resolved within the environment's home folder.
bool CacheStore::OpenDatabase(const char* name, uint32_t page_size, DB** out) {
  *out = nullptr;
  DB* db = nullptr;
  int ret = db_create(&db, env_, 0);
  if (ret != 0) {
    env_->err(env_, ret, "db_create");
    return false;
  }
  if ((ret = db->set_pagesize(db, page_size)) != 0) {
    std::printf("DB->set_pagesize :%s\n", db_strerror(ret));
    db->close(db, 0);
    return false;
  }
  if ((ret = db->open(db, nullptr, name, nullptr, DB_BTREE, DB_CREATE, 0600)) != 0) {
    db->err(db, ret, "%s", name);
    db->close(db, 0);
    return false;
  }
  *out = db;
  return true;
}

bool CacheStore::OpenDatabases(bool lru_first) {
  if (lru_first) {
    // The results are ignored on purpose, because is_open below requires all three handles.
    OpenDatabase(kLruDbName, kLruPageSize, &lru_db_);
    OpenDatabase(kIdxDbName, kIdxPageSize, &idx_db_);
    OpenDatabase(kCacheDbName, kCachePageSize, &cache_db_);
    return is_open();
  }
  return OpenDatabase(kIdxDbName, kIdxPageSize, &idx_db_) &&
         OpenDatabase(kLruDbName, kLruPageSize, &lru_db_) &&
         OpenDatabase(kCacheDbName, kCachePageSize, &cache_db_);
}

// DB_NOSYNC skips flushing dirty pages. Every handle is nulled, including ones that never opened.
void CacheStore::CloseDatabases(bool discard) {
  for (DB** db : {&cache_db_, &idx_db_, &lru_db_}) {
    if (*db != nullptr)
      (*db)->close(*db, discard ? DB_NOSYNC : 0);
    *db = nullptr;
  }
}

// Databases can open fine and still be unusable: pages whose log sequence
// numbers lie past the end of a damaged or lost log fail every write. One
// write to each database, undone in the same transaction, and a checkpoint
// find that out before the cache relies on them.
bool CacheStore::Probe() {
  // The transaction is aborted on the first failure. Because TxnPut and TxnDel go through Fail,
  // last_error_ lets Open tell a full disk from damage.
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  // A 1-byte key, unlike chunk keys (20 bytes), file ids (16) and setting keys (4). It is deleted
  // in the same transaction, so the committed contents do not change.
  const uint8_t probe[1] = {0};
  for (DB* db : {idx_db_, lru_db_, cache_db_}) {
    if (!TxnPut(db, txn, probe, probe) || !TxnDel(db, txn, probe))
      return Abort(txn);
  }
  return Commit(txn, nullptr) && Checkpoint();
}

// Only log files and the three databases are deleted, so other files in the folder survive. If the
// folder cannot be listed, nothing is removed and the following open meets the same files.
void CacheStore::Wipe() {
  LOG(LS_WARNING) << "wiping the cache store in " << folder_;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) {
    LOG_ERRNO(LS_ERROR) << "cannot list the cache folder " << folder_;
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("log.", 0) == 0 || name == kCacheDbName || name == kIdxDbName ||
        name == kLruDbName) {
      const std::string path = folder_ + "/" + name;
      if (::unlink(path.c_str()) != 0)
        LOG_ERRNO(LS_ERROR) << "cannot delete " << path;
    }
  }
  ::closedir(dir);
}

DB* CacheStore::Handle(Table table) const {
  switch (table) {
  case Table::kCache:
    return cache_db_;
  case Table::kIdx:
    return idx_db_;
  case Table::kLru:
    return lru_db_;
  }
  // Reached only with a value outside the enum; callers then get null.
  return nullptr;
}

DB_TXN* CacheStore::BeginTxn() {
  // Cleared on every begin, so after a failure last_error_ holds this operation's code. A closed
  // store reports EBADF.
  last_error_ = 0;
  if (!is_open()) {
    last_error_ = EBADF;
    return nullptr;
  }
  DB_TXN* txn = nullptr;
  const int ret = env_->txn_begin(env_, nullptr, &txn, DB_TXN_NOSYNC);
  if (ret != 0) {
    env_->err(env_, ret, "Transaction begin failed.");
    last_error_ = ret;
    return nullptr;
  }
  return txn;
}

bool CacheStore::IsOutOfSpace(int code) {
  return code == ENOSPC || code == EDQUOT;
}

bool CacheStore::NeedsRecovery(int code) {
  return code == DB_RUNRECOVERY;
}

std::string CacheStore::ErrorText(int code) {
  return db_strerror(code);
}

// out_of_space_seen_ stays set until Close, which then skips its checkpoint.
bool CacheStore::Fail(int code) {
  last_error_ = code;
  if (IsOutOfSpace(code))
    out_of_space_seen_ = true;
  return false;
}

// Returns false so that callers can write `return Abort(txn)`.
bool CacheStore::Abort(DB_TXN* txn) {
  txn->abort(txn);
  return false;
}

bool CacheStore::Commit(DB_TXN* txn, uint32_t* counter) {
  // The transaction handle is gone after commit whether or not it succeeded, so a failure is
  // recorded but not aborted.
  const int ret = txn->commit(txn, 0);
  if (ret != 0) {
    env_->err(env_, ret, "Transaction commit failed.");
    return Fail(ret);
  }
  // Each kind of write has its own counter. The commit that reaches kCheckpointEvery resets that
  // counter and checkpoints; a null counter never does.
  if (counter != nullptr && ++*counter >= kCheckpointEvery) {
    *counter = 0;
    // The data is committed whatever the checkpoint says; a failed checkpoint
    // is logged by Checkpoint and retried at the next round.
    Checkpoint();
  }
  return true;
}

// Flags 0 overwrite any existing value under the key.
bool CacheStore::TxnPut(DB* db, DB_TXN* txn, std::span<const uint8_t> key,
                        std::span<const uint8_t> value) {
  DBT k = InputDbt(key);
  DBT v = InputDbt(value);
  const int ret = db->put(db, txn, &k, &v, 0);
  if (ret != 0) {
    db->err(db, ret, "DB->put");
    return Fail(ret);
  }
  return true;
}

// Deleting what is already gone counts as done.
bool CacheStore::TxnDel(DB* db, DB_TXN* txn, std::span<const uint8_t> key) {
  DBT k = InputDbt(key);
  const int ret = db->del(db, txn, &k, 0);
  if (ret != 0 && ret != DB_NOTFOUND) {
    db->err(db, ret, "DB->del");
    return Fail(ret);
  }
  return true;
}

// Deletes every chunk of the file from cache.db, so that no bytes of a
// removed file stay behind (chunks marked absent in memory keep theirs).
bool CacheStore::SweepFileData(DB_TXN* txn, const FileId& id) {
  // DB_SET_RANGE puts the cursor on the first key not below the bare 16-byte id, and DB_NEXT then
  // walks on. Since chunk keys begin with the id, keys A|00000000, A|01000000 are deleted in turn,
  // and the walk stops at the first key of file B.
  DBC* cursor = nullptr;
  int ret = cache_db_->cursor(cache_db_, txn, &cursor, 0);
  if (ret != 0) {
    env_->err(env_, ret, "Cursor open failed.");
    return false;
  }
  ReadBuffer key_buf;
  // The key buffer is heap-allocated because DB_DBT_REALLOC may realloc it; ReadBuffer frees it.
  key_buf.data = std::malloc(kFileIdBytes);
  if (key_buf.data == nullptr) {
    cursor->close(cursor);
    return false;
  }
  key_buf.size = kFileIdBytes;
  std::memcpy(key_buf.data, id.bytes.data(), kFileIdBytes);
  DBT key = OutputDbt(&key_buf);
  // DB_SET_RANGE searches with the first 16 bytes only, i.e. the file id itself.
  key.size = kFileIdBytes;
  DBT data;
  std::memset(&data, 0, sizeof data);
  data.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM; // keys only: no chunk bytes are read
  bool ok = true;
  // Keep runs after every get, failed ones included, so a moved buffer is never lost.
  for (uint32_t flag = DB_SET_RANGE;; flag = DB_NEXT) {
    ret = cursor->get(cursor, &key, &data, flag);
    Keep(&key_buf, key);
    if (ret == DB_NOTFOUND)
      break;
    if (ret != 0) {
      cache_db_->err(cache_db_, ret, "DB->get");
      ok = false;
      break;
    }
    // A key shorter than an id, or one with a different prefix, ends the file's range.
    if (key.size < kFileIdBytes || std::memcmp(key.data, id.bytes.data(), kFileIdBytes) != 0)
      break;
    if ((ret = cursor->del(cursor, 0)) != 0) {
      cache_db_->err(cache_db_, ret, "DB->del");
      ok = false;
      break;
    }
  }
  if ((ret = cursor->close(cursor)) != 0) {
    env_->err(env_, ret, "Cursor close failed.");
    ok = false;
  }
  return ok;
}

// The LRU list, the file's chunk table and the chunk bytes commit together or not at all.
bool CacheStore::StoreChunk(const ChunkKey& key, std::span<const uint8_t> data,
                            std::string_view lru, std::string_view records) {
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  const auto lru_key = EncodeSettingKey(kLruListSetting);
  const auto chunk_key = EncodeChunkKey(key);
  if (!TxnPut(lru_db_, txn, lru_key, AsBytes(lru)) ||
      !TxnPut(idx_db_, txn, key.file.bytes, AsBytes(records)) ||
      !TxnPut(cache_db_, txn, chunk_key, data))
    return Abort(txn);
  // Counted before the commit: a commit that runs the checkpoint flushes it.
  unflushed_bytes_ += data.size();
  if (Commit(txn, &store_count_))
    return true;
  // Clamped so that the counter cannot wrap below zero.
  unflushed_bytes_ -= std::min<uint64_t>(unflushed_bytes_, data.size());
  return false;
}

// The span points into read_, which is valid until the next LoadChunk or Get. Any failure is
// logged, a missing key included, and gives none.
std::optional<std::span<const uint8_t>> CacheStore::LoadChunk(const ChunkKey& key) {
  if (!is_open())
    return std::nullopt;
  // A plain read: no transaction, so nothing goes to the log and no
  // checkpoint follows (a served file would otherwise flush pages to disk
  // every few hundred chunks).
  const auto chunk_key = EncodeChunkKey(key);
  DBT k = InputDbt(chunk_key);
  DBT v = OutputDbt(&read_);
  const int ret = cache_db_->get(cache_db_, nullptr, &k, &v, 0);
  Keep(&read_, v);
  if (ret != 0) {
    cache_db_->err(cache_db_, ret, "DB->get");
    return std::nullopt;
  }
  return ViewOf(v);
}

// Removes the key's chunk and the file's chunk table, rewrites the LRU list and sweeps any
// remaining chunks of the file, all in one transaction counted by delete_file_count_.
bool CacheStore::DeleteFileData(const ChunkKey& key, std::string_view lru) {
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  const auto chunk_key = EncodeChunkKey(key);
  const auto lru_key = EncodeSettingKey(kLruListSetting);
  if (!TxnDel(cache_db_, txn, chunk_key) || !TxnDel(idx_db_, txn, key.file.bytes) ||
      !TxnPut(lru_db_, txn, lru_key, AsBytes(lru)) || !SweepFileData(txn, key.file))
    return Abort(txn);
  return Commit(txn, &delete_file_count_);
}

// The chunk bytes and the file's updated chunk table change together.
bool CacheStore::DeleteChunkData(const ChunkKey& key, std::string_view records) {
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  const auto chunk_key = EncodeChunkKey(key);
  if (!TxnDel(cache_db_, txn, chunk_key) || !TxnPut(idx_db_, txn, key.file.bytes, AsBytes(records)))
    return Abort(txn);
  return Commit(txn, &delete_chunk_count_);
}

// Removes only the bytes and leaves the chunk table as stored. It shares delete_chunk_count_ with
// DeleteChunkData.
bool CacheStore::DeleteChunkBytes(const ChunkKey& key) {
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  if (!TxnDel(cache_db_, txn, EncodeChunkKey(key)))
    return Abort(txn);
  return Commit(txn, &delete_chunk_count_);
}

// Like DeleteFileData but without a single chunk key. It is not counted and checkpoints right
// after the commit.
bool CacheStore::DropFileRecords(const FileId& id, std::string_view lru) {
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  const auto lru_key = EncodeSettingKey(kLruListSetting);
  if (!TxnDel(idx_db_, txn, id.bytes) || !TxnPut(lru_db_, txn, lru_key, AsBytes(lru)) ||
      !SweepFileData(txn, id))
    return Abort(txn);
  if (!Commit(txn, nullptr))
    return false;
  Checkpoint();
  return true;
}

// Removes the file info record that PutFileInfo stores under the bare file id in lru.db.
bool CacheStore::DeleteFileInfo(const FileId& id) {
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  if (!TxnDel(lru_db_, txn, id.bytes))
    return Abort(txn);
  return Commit(txn, nullptr);
}

// A missing key and an error both give none, but only the error is logged.
std::optional<std::string> CacheStore::Get(DB* db, std::span<const uint8_t> key) {
  if (!is_open())
    return std::nullopt;
  DBT k = InputDbt(key);
  DBT v = OutputDbt(&read_);
  const int ret = db->get(db, nullptr, &k, &v, 0);
  Keep(&read_, v);
  if (ret == DB_NOTFOUND)
    return std::nullopt;
  if (ret != 0) {
    db->err(db, ret, "DB->get");
    return std::nullopt;
  }
  // Copied out, so the result outlives the next read into read_.
  return std::string(static_cast<const char*>(v.data), v.size);
}

// No transaction is passed, so DB_AUTO_COMMIT applies. These writes do not count toward a
// checkpoint and do not go through Fail.
bool CacheStore::Put(DB* db, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  if (!is_open())
    return false;
  DBT k = InputDbt(key);
  DBT v = InputDbt(value);
  const int ret = db->put(db, nullptr, &k, &v, 0);
  if (ret != 0) {
    db->err(db, ret, "DB->put");
    return false;
  }
  return true;
}

std::optional<std::string> CacheStore::GetChunkRecords(const FileId& id) {
  return Get(idx_db_, id.bytes);
}

// lru.db holds three key kinds side by side: 4-byte setting keys, 16-byte file ids and the
// caller's named keys.
std::optional<std::string> CacheStore::GetSetting(uint32_t n) {
  return Get(lru_db_, EncodeSettingKey(n));
}

bool CacheStore::PutSetting(uint32_t n, std::string_view bytes) {
  return Put(lru_db_, EncodeSettingKey(n), AsBytes(bytes));
}

bool CacheStore::DeleteLruList() {
  if (!is_open())
    return false;
  const auto key = EncodeSettingKey(kLruListSetting);
  DBT k = InputDbt(key);
  const int ret = lru_db_->del(lru_db_, nullptr, &k, 0);
  if (ret != 0 && ret != DB_NOTFOUND) {
    lru_db_->err(lru_db_, ret, "DB->del");
    return false;
  }
  return true;
}

std::optional<std::string> CacheStore::GetNamed(std::string_view key) {
  return Get(lru_db_, AsBytes(key));
}

bool CacheStore::PutNamed(std::string_view key, std::string_view bytes) {
  return Put(lru_db_, AsBytes(key), AsBytes(bytes));
}

bool CacheStore::PutFileInfo(const FileId& id, std::string_view bytes) {
  return Put(lru_db_, id.bytes, AsBytes(bytes));
}

// bt_ndata counts key/data pairs. Berkeley DB allocates the stat block and the caller frees it. A
// closed store or a failed stat reads as empty.
bool CacheStore::IsLruEmpty() {
  if (!is_open())
    return true;
  DB_BTREE_STAT* stat = nullptr;
  const int ret = lru_db_->stat(lru_db_, nullptr, &stat, 0);
  if (ret != 0) {
    env_->err(env_, ret, "DB->stat");
    return true;
  }
  const bool empty = stat->bt_ndata == 0;
  std::free(stat);
  return empty;
}

// Only one scan may be open at a time. Its transaction and cursor are kept in members until
// EndScan.
bool CacheStore::BeginScan(Table table) {
  if (scan_txn_ != nullptr)
    return false;
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  DB* db = Handle(table);
  DBC* cursor = nullptr;
  const int ret = db->cursor(db, txn, &cursor, 0);
  if (ret != 0) {
    env_->err(env_, ret, "Cursor open failed.");
    txn->abort(txn);
    return false;
  }
  scan_txn_ = txn;
  scan_cursor_ = cursor;
  return true;
}

// DB_NEXT on a fresh cursor starts at the first record. Returned spans point into the scan buffers
// until the next call, and a get error ends the walk just as the end of the table does.
bool CacheStore::NextRecord(std::span<const uint8_t>* key, std::span<const uint8_t>* data) {
  if (scan_cursor_ == nullptr)
    return false;
  DBT k = OutputDbt(&scan_key_);
  DBT v = OutputDbt(&scan_data_);
  const int ret = scan_cursor_->get(scan_cursor_, &k, &v, DB_NEXT);
  Keep(&scan_key_, k);
  Keep(&scan_data_, v);
  if (ret != 0) {
    if (ret != DB_NOTFOUND)
      env_->err(env_, ret, "DB->get");
    return false;
  }
  *key = ViewOf(k);
  *data = ViewOf(v);
  return true;
}

// Reports false when no scan is open.
bool CacheStore::EndScan() {
  if (scan_txn_ == nullptr)
    return false;
  DB_TXN* txn = scan_txn_;
  DBC* cursor = scan_cursor_;
  // Cleared before closing, so a failed close or commit still leaves room for a new scan.
  scan_txn_ = nullptr;
  scan_cursor_ = nullptr;
  int ret = cursor->close(cursor);
  if (ret != 0) {
    env_->err(env_, ret, "Cursor close failed.");
    txn->abort(txn);
    return false;
  }
  if ((ret = txn->commit(txn, 0)) != 0) {
    env_->err(env_, ret, "Transaction commit failed.");
    return false;
  }
  return true;
}

// A visitor that starts another scan gets false from it, since this one is still open.
bool CacheStore::Scan(Table table, const RecordVisitor& visit) {
  if (!BeginScan(table))
    return false;
  std::span<const uint8_t> key;
  std::span<const uint8_t> data;
  while (NextRecord(&key, &data))
    visit(key, AsText(data));
  return EndScan();
}

bool CacheStore::ScanChunkRecords(const RecordVisitor& visit) {
  return Scan(Table::kIdx, visit);
}

bool CacheStore::ScanLruRecords(const RecordVisitor& visit) {
  return Scan(Table::kLru, visit);
}

// Keys that are not exactly 20 bytes are skipped. This scan reuses scan_key_, which invalidates
// key spans from an open NextRecord scan.
bool CacheStore::ScanChunkKeys(const std::function<void(const ChunkKey&)>& visit) {
  DB_TXN* txn = BeginTxn();
  if (txn == nullptr)
    return false;
  DBC* cursor = nullptr;
  int ret = cache_db_->cursor(cache_db_, txn, &cursor, 0);
  if (ret != 0) {
    env_->err(env_, ret, "Cursor open failed.");
    return Abort(txn);
  }
  // Partial reads with a zero-length user buffer fetch no data, so only the key is read.
  DBT key = OutputDbt(&scan_key_);
  DBT data;
  std::memset(&data, 0, sizeof data);
  data.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM; // keys only: no chunk bytes are read
  bool ok = true;
  while ((ret = cursor->get(cursor, &key, &data, DB_NEXT)) == 0) {
    Keep(&scan_key_, key);
    if (std::optional<ChunkKey> chunk = DecodeChunkKey(ViewOf(key)))
      visit(*chunk);
    // A fresh DBT is built each round so that ulen matches the buffer after any realloc.
    key = OutputDbt(&scan_key_);
  }
  if (ret != DB_NOTFOUND) {
    cache_db_->err(cache_db_, ret, "DB->get");
    ok = false;
  }
  if ((ret = cursor->close(cursor)) != 0) {
    env_->err(env_, ret, "Cursor close failed.");
    return Abort(txn);
  }
  return Commit(txn, nullptr) && ok;
}

// Sums the disk space of every log.* file except the newest. Log names are zero-padded, so the
// greatest name is the newest: with log.0000000003 at 10 MiB and log.0000000004 present, the
// result is 10 MiB.
uint64_t CacheStore::OldLogBytes() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr)
    return 0;
  std::string newest;
  uint64_t newest_bytes = 0;
  uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name.rfind("log.", 0) != 0 || ::stat((folder_ + "/" + name).c_str(), &st) != 0)
      continue;
    // Log files are sparse until written: count what they occupy.
    const uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    total += bytes;
    // A file that cannot be stat'ed is skipped by the check above and never becomes the newest.
    if (name > newest) {
      newest = name;
      newest_bytes = bytes;
    }
  }
  ::closedir(dir);
  return total - newest_bytes;
}

// The checkpoint flushes dirty pages, so unflushed_bytes_ restarts at 0 once it succeeds.
// checkpoints_ counts only rounds in which log removal also succeeded.
bool CacheStore::Checkpoint() {
  if (env_ == nullptr)
    return false;
  int ret = env_->txn_checkpoint(env_, 0, 0, 0);
  if (ret != 0) {
    env_->err(env_, ret, "DB_ENV->txn_checkpoint");
    return Fail(ret);
  }
  unflushed_bytes_ = 0;
  // Removes the log files that the checkpoint no longer needs.
  if ((ret = env_->log_archive(env_, nullptr, DB_ARCH_REMOVE)) != 0) {
    env_->err(env_, ret, "DB_ENV->log_archive");
    return false;
  }
  ++checkpoints_;
  return true;
}

} // namespace vod
