// The engine's traffic figures, fed by the modules that move the bytes: the
// cache (chunks stored from the origin or from partners), the HTTP sessions
// (chunks played that were held before, rejected chunks, stalls) and the
// partner links (bytes per partner, uploads, links coming and going).
//
// Kept per file (the most recently active kMaxFiles files of this run) and in
// total, with a per-second series of the last kHistorySeconds seconds for
// each flow. Readers take a Snapshot. Memory is bounded: files and partners
// are capped, a file's chunk map stops at kMaxChunks entries.
//
// Thread-safe: one lock guards everything (the host thread reads the
// download rate while the engine thread counts).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/stats/rateseries.h"
#include "engine/wire/fileid.h"

namespace vod {

// Where a chunk the player got came from during this run.
enum class ChunkSource : uint8_t { kNone = 0, kOrigin = 1, kPartner = 2, kCache = 3 };

// Why a chunk that arrived was not taken.
enum class ChunkRejection { kCrc, kSize, kUnrequested };

// The flows of the per-second series, in this order.
enum TrafficFlow { kFlowOrigin = 0, kFlowPartner = 1, kFlowCache = 2, kFlowUpload = 3 };
inline constexpr size_t kFlowCount = 4;

struct TrafficCounters {
  uint64_t origin_bytes = 0;  // stored from the origin
  uint64_t partner_bytes = 0; // stored from partners
  uint64_t cache_bytes = 0;   // played from chunks held before they were wanted
  uint64_t upload_bytes = 0;  // sent to partners
  uint64_t rejected_crc = 0;
  uint64_t rejected_size = 0;
  uint64_t rejected_unrequested = 0;
  uint64_t stalls = 0; // a player waited more than a second for a chunk
};

struct FileTraffic {
  FileId id;
  std::string name; // the last part of the file's path (never a host)
  TrafficCounters counters;
  std::vector<ChunkSource> chunks; // by chunk index (0: the meta chunk)
  std::vector<int64_t> stored_ms;  // when this run stored each chunk (0: never)
  int64_t last_active_ms = 0;
};

struct PartnerTraffic {
  uint32_t link_id = 0;
  std::string address;   // the partner's "ip:port"
  std::string transport; // "UDT" or "TCP"
  uint64_t bytes_from = 0;
  uint64_t bytes_to = 0;
  uint64_t rate_from = 0; // bytes per second, recent
  uint64_t rate_to = 0;
};

struct TrafficSnapshot {
  TrafficCounters totals;
  // One entry per second, oldest first, flows indexed by TrafficFlow.
  std::vector<std::array<uint64_t, kFlowCount>> history;
  std::vector<FileTraffic> files; // most recently active first
  std::vector<PartnerTraffic> partners;
  uint64_t download_rate = 0; // origin + partners, bytes per second, recent
  uint64_t upload_rate = 0;
};

class CTrafficStats {
public:
  static constexpr size_t kHistorySeconds = 300;
  static constexpr size_t kRateSeconds = 3;
  static constexpr size_t kMaxFiles = 32;
  static constexpr size_t kMaxPartners = 256;
  static constexpr size_t kMaxChunks = 1 << 16;

  // `clock_ms` is a monotonic millisecond clock (null: the steady clock).
  explicit CTrafficStats(std::function<int64_t()> clock_ms = nullptr);
  CTrafficStats(const CTrafficStats&) = delete;
  CTrafficStats& operator=(const CTrafficStats&) = delete;

  // All of these: any thread.

  // Names a file for the status page (the last part of `path`).
  void NameFile(const FileId& file, const std::string& path);
  // A chunk arrived from the origin or a partner (`from`), stored or handed
  // straight to the players; its bytes count into that source.
  void OnChunkStored(const ChunkKey& key, uint64_t bytes, ChunkSource from);
  // A chunk went to a player whose play began at `play_start_ms` (a Now()
  // value): unless it was stored since, it came from the cache and its bytes
  // count as such.
  void OnChunkPlayed(const ChunkKey& key, uint64_t bytes, int64_t play_start_ms);
  // The clock the figures are kept on.
  int64_t Now() const { return clock_(); }
  void OnChunkRejected(const FileId& file, ChunkRejection why);
  void OnStall(const FileId& file);

  // A partner link came up / went.
  void OnLinkUp(uint32_t link_id, const std::string& address, bool udt);
  void OnLinkDown(uint32_t link_id);
  // Bytes of a chunk received from a partner (the source total comes with
  // OnChunkStored).
  void OnPartnerReceived(uint32_t link_id, uint64_t bytes);
  // A chunk of `file` sent to a partner.
  void OnUploaded(uint32_t link_id, const FileId& file, uint64_t bytes);

  TrafficSnapshot Snapshot() const;
  // Origin + partner bytes per second over the last whole seconds.
  uint64_t DownloadRate() const;

private:
  struct Partner {
    PartnerTraffic traffic;
    RateSeries from{kRateSeconds + 2};
    RateSeries to{kRateSeconds + 2};
  };

  // The file's record, made (evicting the least recently active) when new.
  FileTraffic& File(const FileId& file, int64_t now);
  static void Grow(FileTraffic& f, ChunkIndex index);
  void Count(TrafficFlow flow, const FileId& file, uint64_t bytes, int64_t now);

  std::function<int64_t()> clock_;
  mutable std::mutex mutex_;
  TrafficCounters totals_;                    // guarded by mutex_
  std::array<RateSeries, kFlowCount> series_; // guarded by mutex_
  std::map<FileId, FileTraffic> files_;       // guarded by mutex_
  std::map<uint32_t, Partner> partners_;      // guarded by mutex_
};

} // namespace vod
