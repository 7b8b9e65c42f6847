/*
 * Each public call takes the one mutex and reads the clock once. Bytes go through Count into the
 * totals, the file's record (made or refreshed by File) and that flow's series. Partner records
 * are made only by OnLinkUp; received and upload calls skip unknown links. Snapshot copies
 * everything out under the same lock, turning the four series into per-second rows and recent
 * averages.
 */
#include "engine/core/stats/trafficstats.h"

#include <algorithm>
#include <chrono>

namespace vod {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One slot more than the history, since Last gives size - 1 whole seconds: 301 slots return 300.
constexpr size_t kSeriesSlots = CTrafficStats::kHistorySeconds + 1;

// kFlowUpload, and any value outside the enum, lands on upload_bytes.
uint64_t& SourceBytes(TrafficCounters& c, TrafficFlow flow) {
  switch (flow) {
  case kFlowOrigin:
    return c.origin_bytes;
  case kFlowPartner:
    return c.partner_bytes;
  case kFlowCache:
    return c.cache_bytes;
  case kFlowUpload:
    break;
  }
  return c.upload_bytes;
}

void CountRejection(TrafficCounters& c, ChunkRejection why) {
  switch (why) {
  case ChunkRejection::kCrc:
    ++c.rejected_crc;
    break;
  case ChunkRejection::kSize:
    ++c.rejected_size;
    break;
  case ChunkRejection::kUnrequested:
    ++c.rejected_unrequested;
    break;
  }
}

} // namespace

CTrafficStats::CTrafficStats(std::function<int64_t()> clock_ms)
    : clock_(clock_ms ? std::move(clock_ms) : std::function<int64_t()>(SteadyMs)),
      series_{RateSeries(kSeriesSlots), RateSeries(kSeriesSlots), RateSeries(kSeriesSlots),
              RateSeries(kSeriesSlots)} {}

FileTraffic& CTrafficStats::File(const FileId& file, int64_t now) {
  auto it = files_.find(file);
  if (it == files_.end()) {
    // Eviction before emplace keeps the map at kMaxFiles or fewer. On a tie, min_element keeps the
    // first in FileId order.
    if (files_.size() >= kMaxFiles) {
      auto oldest =
          std::min_element(files_.begin(), files_.end(), [](const auto& a, const auto& b) {
            return a.second.last_active_ms < b.second.last_active_ms;
          });
      files_.erase(oldest);
    }
    it = files_.emplace(file, FileTraffic{}).first;
    // A default FileTraffic has no id, so it is set here.
    it->second.id = file;
  }
  // Every touch refreshes activity, naming and rejections included, which decides both eviction
  // and Snapshot order.
  it->second.last_active_ms = now;
  return it->second;
}

void CTrafficStats::Count(TrafficFlow flow, const FileId& file, uint64_t bytes, int64_t now) {
  SourceBytes(totals_, flow) += bytes;
  SourceBytes(File(file, now).counters, flow) += bytes;
  series_[flow].Add(bytes, now);
}

void CTrafficStats::NameFile(const FileId& file, const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  // "a/b/c.mp4?x=1" becomes "c.mp4?x=1", then "c.mp4". With no '?', find gives npos and the whole
  // name stays.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The query of an origin path is not the file's name (and may carry hosts).
  name = name.substr(0, name.find('?'));
  std::lock_guard<std::mutex> lock(mutex_);
  File(file, Now()).name = std::move(name);
}

void CTrafficStats::OnChunkStored(const ChunkKey& key, uint64_t bytes, ChunkSource from) {
  // kNone and kCache carry no new bytes.
  if (from != ChunkSource::kOrigin && from != ChunkSource::kPartner)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = Now();
  Count(from == ChunkSource::kOrigin ? kFlowOrigin : kFlowPartner, key.file, bytes, now);
  FileTraffic& f = File(key.file, now);
  // Chunks past kMaxChunks still count their bytes but get no map entry.
  if (key.index < kMaxChunks) {
    Grow(f, key.index);
    f.chunks[key.index] = from;
    f.stored_ms[key.index] = now;
  }
}

void CTrafficStats::Grow(FileTraffic& f, ChunkIndex index) {
  if (f.chunks.size() <= index) {
    // Both vectors grow together and only grow, so an index valid for one is valid for the other.
    f.chunks.resize(index + 1, ChunkSource::kNone);
    f.stored_ms.resize(index + 1, 0);
  }
}

void CTrafficStats::OnChunkPlayed(const ChunkKey& key, uint64_t bytes, int64_t play_start_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = Now();
  FileTraffic& f = File(key.file, now);
  // The file's activity is refreshed even when the index is out of range and nothing is counted.
  if (key.index >= kMaxChunks)
    return;
  Grow(f, key.index);
  // A chunk stored at or after play start was fetched for this play and already counted as origin
  // or partner. With play start 5000 and stored 4000, or never stored (0), it counts as cache.
  if (f.chunks[key.index] != ChunkSource::kNone && f.stored_ms[key.index] >= play_start_ms)
    return; // brought for this play
  f.chunks[key.index] = ChunkSource::kCache;
  Count(kFlowCache, key.file, bytes, now);
}

void CTrafficStats::OnChunkRejected(const FileId& file, ChunkRejection why) {
  std::lock_guard<std::mutex> lock(mutex_);
  CountRejection(totals_, why);
  CountRejection(File(file, Now()).counters, why);
}

void CTrafficStats::OnStall(const FileId& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++totals_.stalls;
  ++File(file, Now()).counters.stalls;
}

void CTrafficStats::OnLinkUp(uint32_t link_id, const std::string& address, bool udt) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cap only blocks new ids; a known id is updated again.
  if (partners_.size() >= kMaxPartners && partners_.count(link_id) == 0)
    return;
  Partner& p = partners_[link_id];
  p.traffic.link_id = link_id;
  p.traffic.address = address;
  p.traffic.transport = udt ? "UDT" : "TCP";
}

void CTrafficStats::OnLinkDown(uint32_t link_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  partners_.erase(link_id);
}

void CTrafficStats::OnPartnerReceived(uint32_t link_id, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = partners_.find(link_id);
  if (it == partners_.end())
    return;
  it->second.traffic.bytes_from += bytes;
  it->second.from.Add(bytes, Now());
}

void CTrafficStats::OnUploaded(uint32_t link_id, const FileId& file, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = Now();
  // Totals and the file count the upload even when the link is unknown.
  Count(kFlowUpload, file, bytes, now);
  auto it = partners_.find(link_id);
  if (it == partners_.end())
    return;
  it->second.traffic.bytes_to += bytes;
  it->second.to.Add(bytes, now);
}

TrafficSnapshot CTrafficStats::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = Now();
  TrafficSnapshot s;
  s.totals = totals_;
  std::array<std::vector<uint64_t>, kFlowCount> flows;
  for (size_t f = 0; f < kFlowCount; ++f)
    flows[f] = series_[f].Last(kHistorySeconds, now);
  // All series have the same size, so each row gets one value per flow: 300 rows.
  s.history.resize(flows[0].size());
  for (size_t i = 0; i < s.history.size(); ++i) {
    for (size_t f = 0; f < kFlowCount; ++f)
      s.history[i][f] = flows[f][i];
  }
  for (const auto& [id, file] : files_)
    s.files.push_back(file);
  std::sort(s.files.begin(), s.files.end(), [](const FileTraffic& a, const FileTraffic& b) {
    return a.last_active_ms > b.last_active_ms;
  });
  for (const auto& [id, p] : partners_) {
    PartnerTraffic t = p.traffic;
    // Partner rings have 5 slots, so Average(3) reads 3 whole seconds.
    t.rate_from = p.from.Average(kRateSeconds, now);
    t.rate_to = p.to.Average(kRateSeconds, now);
    s.partners.push_back(std::move(t));
  }
  // Cache bytes are not part of the download rate.
  s.download_rate = series_[kFlowOrigin].Average(kRateSeconds, now) +
                    series_[kFlowPartner].Average(kRateSeconds, now);
  s.upload_rate = series_[kFlowUpload].Average(kRateSeconds, now);
  return s;
}

uint64_t CTrafficStats::DownloadRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = Now();
  return series_[kFlowOrigin].Average(kRateSeconds, now) +
         series_[kFlowPartner].Average(kRateSeconds, now);
}

} // namespace vod
