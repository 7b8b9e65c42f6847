// The chunk cache of the engine: the catalogue of cached files (chunk states,
// bitmaps, LRU order, total bytes) over the Berkeley DB store.
//
// It accepts chunks (PushChunk), hands them out (GetChunk), deletes bad ones,
// evicts the least recently used files' chunks while the total is at or past
// the limit, tells the sessions watching a file when chunks arrive, tells
// partners when chunks go, and reports its files and the traffic to the
// tracker every 10 s.
//
// Invariants: every file of the catalogue has a chunk table in the store
// that matches it as of the last committed operation, the stored LRU list
// names the files the table does (the new file included, before its first
// chunk is written), and a chunk marked held has its bytes in the store.
// Files removed while sessions still watch them are kept ("retired") until
// the last session lets go, so a session's CacheFile pointer never dangles.
//
// Playback never waits for the disk. Before a chunk is written the file
// system must keep its reserve free; least recently used files nobody
// watches are evicted to make room, and a chunk that still cannot be stored
// is handed to the watching sessions instead (CSession::OnChunkUnstored). A
// store that cannot be opened or keeps failing leaves the cache "cacheless"
// (everything passes through), said once at Warning; it is opened again at
// a quiet moment (nobody playing).
//
// Main engine thread only, except Init and Close (host thread, while the main
// loop is not running). One per engine, owned by EngineModules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/threadchecker.h"
#include "engine/core/cache/cachecatalogue.h"
#include "engine/core/stats/trafficstats.h"
#include "engine/wire/chunk.h"

namespace vod {

class CacheFile;
class CachePartnerSink;
class CacheStore;
class CChannelURLTable;
class CacheTrackerSink;
class CMsgPacket;
class CVodApp;
struct Settings;
class Thread;
class TrafficMeter;

class CacheManager : public MessageHandler {
public:
  static constexpr uint32_t kMsgHeartbeat = 6400;
  static constexpr uint32_t kMsgReport = 6401;
  static constexpr int kHeartbeatMs = 1000;
  static constexpr int kReportMs = 10000;
  // Every this many reports (the first included) is a full file list.
  static constexpr uint32_t kFullReportEvery = 60;
  // The size limit unless a setting says otherwise.
  static constexpr uint64_t kDefaultLimit = 2048000000ull;
  // How often a cacheless cache tries its store again (when nobody plays).
  static constexpr int32_t kReopenEveryMs = 60000;
  // Failed writes in a row (other than a full disk) that make the cache
  // give its store up.
  static constexpr int kFailuresToGiveUp = 3;
  // Log bytes one chunk's transaction adds beyond the chunk itself.
  static constexpr uint64_t kWriteSlack = 16384;

  enum class StoreState { kOpen, kCacheless };

  // The limit for a wanted one (0: the default): a lower one as it is, a
  // higher one only as far as the folder's free bytes and what the cache
  // holds already reach, and never below the default.
  static uint64_t ChooseLimit(uint64_t wanted, uint64_t free_bytes, uint64_t cached_bytes);

  // `app` (not owned) is told of the store and reads its persistent facts
  // from it; new files' paths and channels are looked up in `urls` (not
  // owned; null: the file is recorded without them). Both outlive the cache.
  // The folder's parent, the wanted limit and the reserve come from
  // `settings` (copied). The reports carry the engine's traffic as `meter`
  // (not owned, outlives the cache; null: none) counts it.
  CacheManager(CVodApp* app, CChannelURLTable* urls, const Settings& settings, TrafficMeter* meter);
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Opens the store (Open) and arms the 1 s and 10 s timers on `thread`.
  // Only once: a second call returns false. Otherwise the result of Open.
  bool Init(Thread* thread);
  // Chooses and locks the cache folder, opens the store, loads the
  // catalogue, registers the store with the application record and has it
  // load the tracker address, then sends a full report. False when the store
  // could not be opened (locked by another engine, or unusable even after a
  // wipe): the cache then keeps files in memory only and every push fails.
  bool Open();
  // Clears the timers, sends TRK_LEAVE, unregisters and closes the store
  // (checkpoint first), and deletes every file. Host thread at shutdown.
  void Close();
  bool is_open() const;
  // Whether chunks are stored, and why not (empty while open): what a status
  // page shows. Engine thread.
  StoreState store_state() const;
  const std::string& store_problem() const { return store_problem_; }
  // A cacheless cache opens its store again (reloading the catalogue) when
  // no session watches any file and kReopenEveryMs have passed since the
  // last attempt. Run by the 1 s heartbeat; true when the store was opened.
  bool ReopenIfQuiet();
  void set_reopen_interval_for_testing(int32_t ms) { reopen_every_ms_ = ms; }

  // The file's entry, created (chunk count 1) and announced to the tracker
  // when unknown; a known file is announced again when a path is given and
  // nobody watches it. A non-empty path sets and persists the file's channel.
  // The file moves to the LRU end. The entry stays owned by the cache.
  CacheFile* OpenFile(const FileId& id, std::string_view path, uint32_t channel_id);
  // The file's entry or null; changes nothing.
  CacheFile* FindFile(const FileId& id) const;
  // Stores a chunk (copied into the store) and tells the file's watchers
  // (OnMetaReady for chunk 0, else OnChunkArrived(code)). A file not cached
  // yet takes only its meta chunk. False when refused or not stored; a chunk
  // of a known file that could not be stored (no room, store failing or
  // closed) goes to the file's watchers through OnChunkUnstored.
  // A data chunk that arrives counts in the traffic figures as coming `from`
  // there, stored or handed on.
  bool PushChunk(const Chunk& chunk, int code, ChunkSource from = ChunkSource::kOrigin);
  // The chunk's bytes, valid until the next store operation; none when the
  // file is unknown or the read fails. Moves the file to the LRU end (stored
  // with the next heartbeat: a read writes nothing).
  std::optional<Chunk> GetChunk(const ChunkKey& key);
  // Deletes a held chunk; the file goes altogether (its watchers closed) with
  // its last chunk. True for an unknown file or a chunk not held.
  bool DeleteChunk(const ChunkKey& key);
  // Ends a "requested" mark early (nothing when held or unknown).
  void ClearRequested(const ChunkKey& key);
  // Tells the file's watchers OnChunkArrived(code) (an origin fetch ended
  // without data: code 2). Nothing for an unknown file.
  void NotifyChunkArrived(const FileId& id, int code);
  // Appends the file's chunk count (u32) and bitmap to `packet` and moves the
  // file to the LRU end; false for an unknown file.
  bool AppendBitmap(const FileId& id, CMsgPacket* packet);

  // Full: TRK_FILE_LIST every kFullReportEvery reports, TRK_STATUS between;
  // not full (shutdown): TRK_LEAVE only.
  void Report(bool full);
  // The next report becomes a full list (the tracker has told us our address).
  void ResetReportCounter() { report_counter_ = 0; }
  uint32_t report_counter() const { return report_counter_; }

  // Receivers of what the cache sends; null unregisters. Not owned.
  void SetTrackerSink(CacheTrackerSink* sink) { tracker_sink_ = sink; }
  void SetPartnerSink(CachePartnerSink* sink) { partner_sink_ = sink; }
  // Where stored chunks are counted; null: nowhere. Not owned.
  void SetStats(CTrafficStats* stats) { stats_ = stats; }

  uint64_t total_bytes() const { return catalogue_.total_bytes(); }
  uint64_t limit() const { return limit_; }
  const CacheCatalogue& catalogue() const { return catalogue_; }
  size_t retired_count() const { return retired_.size(); }
  CacheStore* store() { return store_.get(); }

  void OnMessage(Message* msg) override;

  // Closes. Host thread, once the engine loop has stopped.
  ~CacheManager() override;

private:
  bool PushNewFile(const Chunk& chunk, int code);
  void NotifyWatchers(CacheFile* file, ChunkIndex index, int code);
  void CountArrival(const ChunkKey& key, uint32_t length, ChunkSource from);
  void HandOver(CacheFile* file, const Chunk& chunk);
  bool OpenStore();
  void EnterCacheless(const std::string& reason);
  void OnWriteFailed();
  // Makes sure a chunk of `length` bytes fits on the file system above the
  // reserve, checkpointing (old log files go) and evicting files nobody
  // watches (never `spare`); false when it does not fit.
  bool MakeRoom(uint64_t length, const FileId& spare);
  // Marks held chunks without their bytes absent and deletes bytes no chunk
  // table counts (what an interrupted write may leave).
  void RepairCatalogue();
  void Evict();
  // The least recently used file nobody watches, other than `spare`.
  std::optional<FileId> EvictionVictim(const FileId* spare) const;
  // Evicts held chunks of `id` from its cursor on while `more()` says so,
  // removing the file when its last chunk goes.
  void EvictFrom(const FileId& id, const std::function<bool()>& more);
  void RemoveFile(const ChunkKey& key, bool evicted);
  void SweepRetired();
  // Moves the file to the LRU end in memory; the stored list follows at the
  // next heartbeat, write or close (SaveLruIfMoved). Eviction reads the
  // memory list, so it is exact; a crash loses at most a second of order.
  void MarkUsed(const FileId& id);
  void SaveLruIfMoved();
  void PersistLru();
  void PersistFileInfo(const CacheFile& file);
  void AnnounceFile(const CacheFile& file);
  bool SendToTracker(CMsgPacket* packet);

  CVodApp* const app_;
  CChannelURLTable* const urls_;
  TrafficMeter* const meter_;
  ThreadChecker checker_;
  Thread* thread_ = nullptr;
  bool initialized_ = false;
  std::unique_ptr<CacheStore> store_;
  CacheCatalogue catalogue_;
  std::vector<std::unique_ptr<CacheFile>> retired_;
  uint64_t limit_ = kDefaultLimit;
  const std::string dir_setting_;  // empty: CacheFolder::Choose picks one
  const uint64_t limit_setting_;   // 0: the default
  const uint64_t reserve_setting_; // 0: CacheFolder::DefaultReserve
  std::string folder_;
  std::string store_problem_;
  bool warned_ = false;
  int write_failures_ = 0;
  // Bytes freed inside the database by evictions: later chunks take those
  // pages before the file grows.
  uint64_t reusable_bytes_ = 0;
  uint32_t last_open_tick_ = 0;
  int32_t reopen_every_ms_ = kReopenEveryMs;
  CacheTrackerSink* tracker_sink_ = nullptr;
  CachePartnerSink* partner_sink_ = nullptr;
  CTrafficStats* stats_ = nullptr;
  uint32_t report_counter_ = 0;
  // The memory LRU order has moved since it was last stored.
  bool lru_unsaved_ = false;
  uint64_t last_received_ = 0;
  uint64_t last_sent_ = 0;
  uint32_t last_rate_ = 0;
};

} // namespace vod
