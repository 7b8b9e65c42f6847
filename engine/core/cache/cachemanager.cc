#include "engine/core/cache/cachemanager.h"

#include <algorithm>
#include <set>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachefolder.h"
#include "engine/core/cache/cachepartnersink.h"
#include "engine/core/cache/cacherecords.h"
#include "engine/core/cache/cachestore.h"
#include "engine/core/cache/cachetrackersink.h"
#include "engine/core/cache/catalogueloader.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/session/session.h"
#include "engine/platform/ticks.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/msgtypes.h"

namespace vod {

namespace {

// The period the report's rates are computed over.
constexpr uint64_t kReportPeriodMs = 10000;

} // namespace

CacheManager::CacheManager(CVodApp* app, CChannelURLTable* urls, const Settings& settings,
                           TrafficMeter* meter)
    : app_(app), urls_(urls), meter_(meter), store_(std::make_unique<CacheStore>()),
      dir_setting_(settings.cache_dir), limit_setting_(settings.cache_limit),
      reserve_setting_(settings.cache_reserve) {}

CacheManager::~CacheManager() {
  if (store_->is_open() || !catalogue_.files().empty())
    Close();
}

bool CacheManager::Init(Thread* thread) {
  if (initialized_)
    return false;
  initialized_ = true;
  thread_ = thread;
  const bool opened = Open();
  if (thread_ != nullptr) {
    thread_->PostDelayed(kHeartbeatMs, this, kMsgHeartbeat);
    thread_->PostDelayed(kReportMs, this, kMsgReport);
  }
  // From here on the main engine thread owns the cache.
  checker_.Detach();
  return opened;
}

bool CacheManager::Open() {
  if (store_->is_open())
    return true;
  const bool opened = OpenStore();
  Report(true);
  return opened;
}

bool CacheManager::OpenStore() {
  limit_ = ChooseLimit(limit_setting_, 0, 0);
  if (folder_.empty())
    folder_ = CacheFolder::Choose(dir_setting_);
  last_open_tick_ = Time();
  std::string problem;
  if (!CacheFolder::Create(folder_, &problem) || !store_->Open(folder_)) {
    EnterCacheless(problem.empty() ? store_->problem() : problem);
    return false;
  }
  LoadCatalogue(*store_, &catalogue_);
  RepairCatalogue();
  if (limit_setting_ > kDefaultLimit) {
    if (const std::optional<FolderSpace> space = CacheFolder::Space(folder_)) {
      // The reserve the cache leaves free is not room for it.
      const uint64_t reserve = reserve_setting_ != 0
                                   ? reserve_setting_
                                   : CacheFolder::DefaultReserve(space->total_bytes);
      const uint64_t room = space->free_bytes - std::min(space->free_bytes, reserve);
      limit_ = ChooseLimit(limit_setting_, room, catalogue_.total_bytes());
      if (limit_ < limit_setting_)
        LOG(LS_WARNING) << "cache limit " << limit_setting_ << " held to " << limit_
                        << " by the free space of " << folder_;
    }
  }
  reusable_bytes_ = 0;
  write_failures_ = 0;
  if (!store_problem_.empty())
    LOG(LS_INFO) << "cache store works again";
  store_problem_.clear();
  warned_ = false;
  LOG(LS_INFO) << "cache opened in " << folder_ << ": " << catalogue_.size() << " files, "
               << catalogue_.total_bytes() << " bytes";
  app_->SetStore(store_.get());
  app_->LoadTrackerAddress();
  return true;
}

void CacheManager::EnterCacheless(const std::string& reason) {
  if (store_->is_open()) {
    app_->SetStore(nullptr);
    store_->Close();
  }
  // Nothing the catalogue says is held can be read any more; the sessions
  // fetch it again.
  for (const auto& [id, file] : catalogue_.files())
    file->ResetChunks();
  store_problem_ = reason.empty() ? std::string("the store cannot be used") : reason;
  last_open_tick_ = Time();
  if (!warned_)
    LOG(LS_WARNING) << "cache unavailable (" << store_problem_
                    << "); playing from the web server and partners without a cache";
  warned_ = true;
}

CacheManager::StoreState CacheManager::store_state() const {
  return store_->is_open() ? StoreState::kOpen : StoreState::kCacheless;
}

bool CacheManager::ReopenIfQuiet() {
  VOD_DCHECK_RUN_ON(&checker_);
  if (store_->is_open() || TimeSince(last_open_tick_) < reopen_every_ms_ || !retired_.empty())
    return false;
  for (const auto& [id, file] : catalogue_.files())
    if (!file->watchers().empty())
      return false;
  // Recovery writes: a disk still full would fail it again.
  if (const std::optional<FolderSpace> space = CacheFolder::Space(folder_);
      space && space->free_bytes < CacheStore::kLogFileBytes)
    return false;
  // Nobody holds an entry: the catalogue is read again from the store.
  catalogue_.Clear();
  return OpenStore();
}

void CacheManager::RepairCatalogue() {
  std::set<ChunkKey> stored;
  if (!store_->ScanChunkKeys([&](const ChunkKey& key) { stored.insert(key); }))
    return;
  size_t missing = 0;
  for (const auto& [id, file] : catalogue_.files()) {
    std::optional<ChunkIndex> first_missing;
    for (ChunkIndex i = 0; i < file->chunk_count(); ++i) {
      if (file->IsHeld(i) && stored.count(ChunkKey{id, i}) == 0) {
        file->MarkAbsent(i);
        first_missing = first_missing.value_or(i);
        ++missing;
      }
    }
    if (first_missing)
      store_->DeleteChunkData(ChunkKey{id, *first_missing}, file->EncodeRecords());
  }
  size_t orphans = 0;
  for (const ChunkKey& key : stored) {
    const CacheFile* file = catalogue_.Find(key.file);
    if (file == nullptr || !file->IsHeld(key.index)) {
      store_->DeleteChunkBytes(key);
      ++orphans;
    }
  }
  if (missing > 0 || orphans > 0)
    LOG(LS_WARNING) << "cache repaired: " << missing << " chunks recorded without their bytes, "
                    << orphans << " stored chunks no table counts";
}

void CacheManager::Close() {
  if (thread_ != nullptr)
    thread_->Clear(this);
  checker_.Detach();
  Report(false);
  if (store_->is_open()) {
    SaveLruIfMoved();
    app_->SetStore(nullptr);
    store_->Close();
  }
  catalogue_.Clear();
  retired_.clear();
  thread_ = nullptr;
  initialized_ = false;
  checker_.Detach();
}

uint64_t CacheManager::ChooseLimit(uint64_t wanted, uint64_t free_bytes, uint64_t cached_bytes) {
  if (wanted == 0)
    return kDefaultLimit;
  if (wanted <= kDefaultLimit)
    return wanted;
  const uint64_t room =
      free_bytes > UINT64_MAX - cached_bytes ? UINT64_MAX : free_bytes + cached_bytes;
  return std::max(kDefaultLimit, std::min(wanted, room));
}

bool CacheManager::is_open() const {
  return store_->is_open();
}

CacheFile* CacheManager::FindFile(const FileId& id) const {
  return catalogue_.Find(id);
}

CacheFile* CacheManager::OpenFile(const FileId& id, std::string_view path, uint32_t channel_id) {
  VOD_DCHECK_RUN_ON(&checker_);
  CacheFile* file = catalogue_.Find(id);
  const bool known = file != nullptr;
  if (!known) {
    file = catalogue_.Insert(std::make_unique<CacheFile>(id, 1));
    PersistLru();
  } else {
    MarkUsed(id);
  }
  const bool announce = !known || (!path.empty() && file->watchers().empty());
  if (!path.empty()) {
    file->SetChannel(std::string(path), channel_id);
    PersistFileInfo(*file);
  }
  if (announce)
    AnnounceFile(*file);
  return file;
}

bool CacheManager::PushChunk(const Chunk& chunk, int code, ChunkSource from) {
  VOD_DCHECK_RUN_ON(&checker_);
  const ChunkKey& key = chunk.key;
  if (key.index == kCrcChunk)
    return false;
  CacheFile* file = catalogue_.Find(key.file);
  if (file == nullptr)
    return PushNewFile(chunk, code);
  catalogue_.Touch(key.file);
  if (key.index == kMetaChunk) {
    std::optional<uint32_t> count = ReadMetaChunkCount(chunk.bytes());
    if (!count) {
      LOG(LS_WARNING) << "meta chunk of " << key.file.ToHex() << " refused: bad chunk count";
      return false;
    }
    file->Resize(*count);
  }
  if (key.index >= file->chunk_count()) {
    LOG(LS_WARNING) << "***************push chunk failed: " << key.index << " (past the count "
                    << file->chunk_count() << ")";
    return false;
  }
  const bool was_held = file->IsHeld(key.index);
  if (!MakeRoom(chunk.length, key.file)) {
    if (!was_held)
      file->MarkAbsent(key.index);
    LOG(LS_VERBOSE) << "chunk " << key.index << " passed on unstored: no room for it";
    CountArrival(key, chunk.length, from);
    HandOver(file, chunk);
    return false;
  }
  // The stored table already shows the chunk held, so a restart finds
  // exactly what was committed.
  if (!store_->StoreChunk(key, chunk.bytes(), catalogue_.EncodeLru(),
                          file->EncodeRecordsWithHeld(key.index, chunk.length))) {
    // A chunk held before keeps its old bytes: the transaction was undone.
    if (!was_held)
      file->MarkAbsent(key.index);
    LOG(LS_ERROR) << "***************push chunk failed: " << key.index;
    OnWriteFailed();
    CountArrival(key, chunk.length, from);
    HandOver(file, chunk);
    return false;
  }
  write_failures_ = 0;
  reusable_bytes_ -= std::min<uint64_t>(reusable_bytes_, chunk.length);
  file->MarkHeld(key.index, chunk.length);
  CountArrival(key, chunk.length, from);
  // Partners learn of it now, not at the next buffer map 10 s on: until
  // then a later player of the file would ask the origin for it too.
  if (from == ChunkSource::kOrigin && key.index != kMetaChunk && partner_sink_ != nullptr)
    partner_sink_->SendHaveChunk(key);
  NotifyWatchers(file, key.index, code);
  Evict();
  if (store_->out_of_space_seen())
    OnWriteFailed(); // an eviction ran out of space
  return true;
}

// Counted before the watchers hear of the chunk: what they play then is not
// from the cache.
void CacheManager::CountArrival(const ChunkKey& key, uint32_t length, ChunkSource from) {
  if (stats_ != nullptr && key.index != kMetaChunk)
    stats_->OnChunkStored(key, length, from);
}

// Only what a session waits for is handed over; each watcher copies what it
// needs at once.
void CacheManager::HandOver(CacheFile* file, const Chunk& chunk) {
  const std::vector<CSession*> watchers = file->watchers();
  for (CSession* session : watchers)
    if (file->HasWatcher(session))
      session->OnChunkUnstored(chunk);
}

void CacheManager::OnWriteFailed() {
  const int error = store_->last_error();
  if (store_->out_of_space_seen()) {
    // Somebody else filled the disk under us. What the log lost must not
    // reach the databases: the store is closed without flushing and
    // recovered at a quiet moment, once there is room.
    EnterCacheless("the disk is full: " + CacheStore::ErrorText(error));
    return;
  }
  if (CacheStore::NeedsRecovery(error) || ++write_failures_ >= kFailuresToGiveUp)
    EnterCacheless("writes to the store fail: " + CacheStore::ErrorText(error));
}

bool CacheManager::MakeRoom(uint64_t length, const FileId& spare) {
  if (!store_->is_open())
    return false;
  bool checkpointed = false;
  for (;;) {
    const std::optional<FolderSpace> space = CacheFolder::Space(store_->folder());
    if (!space)
      return true; // nothing known: the store finds out
    const uint64_t reserve =
        reserve_setting_ != 0 ? reserve_setting_ : CacheFolder::DefaultReserve(space->total_bytes);
    // The chunk goes to the log at once; pages committed earlier still wait
    // for their place in the database.
    const uint64_t base = reserve + store_->unflushed_bytes() + length + kWriteSlack;
    if (space->free_bytes < base) {
      // Only a checkpoint gives disk space back (old log files), so it runs
      // when those could cover the shortfall; evicting frees pages inside
      // the database, not on the disk.
      if (checkpointed ||
          space->free_bytes + store_->OldLogBytes() + store_->unflushed_bytes() < base)
        return false;
      if (!store_->Checkpoint()) {
        OnWriteFailed();
        return false;
      }
      checkpointed = true;
      continue;
    }
    // The database grows only while a log file's worth stays free beside
    // it; otherwise the chunk takes pages of evicted chunks.
    if (reusable_bytes_ >= length || space->free_bytes >= base + CacheStore::kLogFileBytes + length)
      return true;
    const std::optional<FileId> victim = EvictionVictim(&spare);
    if (!victim)
      return false;
    EvictFrom(*victim, [&] { return reusable_bytes_ < length; });
  }
}
bool CacheManager::PushNewFile(const Chunk& chunk, int code) {
  const ChunkKey& key = chunk.key;
  if (key.index != kMetaChunk)
    return false;
  std::optional<uint32_t> count = ReadMetaChunkCount(chunk.bytes());
  if (!count) {
    LOG(LS_WARNING) << "meta chunk of " << key.file.ToHex() << " refused: bad chunk count";
    return false;
  }
  auto file = std::make_unique<CacheFile>(key.file, *count);
  // Nobody watches a file the cache does not know: nothing to hand over.
  if (!MakeRoom(chunk.length, key.file))
    return false;
  if (!store_->StoreChunk(key, chunk.bytes(), catalogue_.EncodeLruWith(key.file),
                          file->EncodeRecordsWithHeld(kMetaChunk, chunk.length))) {
    LOG(LS_ERROR) << "***************push chunk failed: " << key.index;
    OnWriteFailed();
    return false;
  }
  file->MarkHeld(kMetaChunk, chunk.length);
  CacheFile* raw = catalogue_.Insert(std::move(file));
  std::string path;
  uint32_t channel_id = 0;
  if (const CChannelURL* url = urls_ != nullptr ? urls_->Find(key.file) : nullptr) {
    path = url->path();
    channel_id = static_cast<uint32_t>(url->channel_id());
  }
  raw->SetChannel(std::move(path), channel_id);
  PersistFileInfo(*raw);
  NotifyWatchers(raw, kMetaChunk, code);
  Evict();
  return true;
}

std::optional<Chunk> CacheManager::GetChunk(const ChunkKey& key) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (catalogue_.Find(key.file) == nullptr)
    return std::nullopt;
  // The move is persisted later (MarkUsed): a read stays a plain read.
  MarkUsed(key.file);
  std::optional<std::span<const uint8_t>> bytes = store_->LoadChunk(key);
  if (!bytes) {
    LOG(LS_ERROR) << "***************get chunk failed: " << key.index;
    return std::nullopt;
  }
  return Chunk{key, bytes->data(), static_cast<uint32_t>(bytes->size())};
}

bool CacheManager::DeleteChunk(const ChunkKey& key) {
  VOD_DCHECK_RUN_ON(&checker_);
  CacheFile* file = catalogue_.Find(key.file);
  if (file == nullptr || !file->IsHeld(key.index))
    return true;
  file->MarkAbsent(key.index);
  if (file->held_count() > 0)
    return store_->DeleteChunkData(key, file->EncodeRecords());
  RemoveFile(key, /*evicted=*/false);
  return true;
}

void CacheManager::ClearRequested(const ChunkKey& key) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (CacheFile* file = catalogue_.Find(key.file))
    file->ClearRequested(key.index);
}

void CacheManager::NotifyChunkArrived(const FileId& id, int code) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (CacheFile* file = catalogue_.Find(id)) {
    const std::vector<CSession*> watchers = file->watchers();
    for (CSession* session : watchers)
      if (file->HasWatcher(session))
        session->OnChunkArrived(code);
  }
}

bool CacheManager::AppendBitmap(const FileId& id, CMsgPacket* packet) {
  VOD_DCHECK_RUN_ON(&checker_);
  CacheFile* file = catalogue_.Find(id);
  if (file == nullptr)
    return false;
  MarkUsed(id);
  packet->WriteBufferMap(file->bitmap());
  return true;
}

// Watchers may close, delete chunks or remove the file while being told: the
// list is copied, a watcher gone meanwhile is skipped, and a removed file is
// retired rather than destroyed, so `file` stays valid through the loop.
void CacheManager::NotifyWatchers(CacheFile* file, ChunkIndex index, int code) {
  const std::vector<CSession*> watchers = file->watchers();
  for (CSession* session : watchers) {
    if (!file->HasWatcher(session))
      continue;
    if (index == kMetaChunk)
      session->OnMetaReady();
    else
      session->OnChunkArrived(code);
  }
}

void CacheManager::Evict() {
  while (catalogue_.total_bytes() >= limit_) {
    const std::optional<FileId> victim = EvictionVictim(nullptr);
    if (!victim)
      break;
    EvictFrom(*victim, [&] { return catalogue_.total_bytes() >= limit_; });
  }
}

// A file a session plays is never evicted: its chunks are what the player
// waits for.
std::optional<FileId> CacheManager::EvictionVictim(const FileId* spare) const {
  for (const FileId& id : catalogue_.lru()) {
    const CacheFile* file = catalogue_.Find(id);
    if (file->watchers().empty() && (spare == nullptr || id != *spare))
      return id;
  }
  return std::nullopt;
}

void CacheManager::EvictFrom(const FileId& id, const std::function<bool()>& more) {
  CacheFile* file = catalogue_.Find(id);
  const uint32_t count = file->chunk_count();
  uint32_t cursor = file->evict_cursor() % count;
  for (uint32_t step = 0; step < count && file->held_count() > 0; ++step) {
    if (file->IsHeld(cursor)) {
      // The cursor stays on the first chunk kept, for the next eviction.
      if (!more())
        return;
      const ChunkKey key{id, cursor};
      reusable_bytes_ += file->Size(cursor);
      file->MarkAbsent(cursor);
      store_->DeleteChunkData(key, file->EncodeRecords());
      // Partners of a file nobody plays here have no group: nobody to tell,
      // and the eviction goes on regardless.
      if (partner_sink_ != nullptr)
        partner_sink_->SendDeleteChunk(key);
    }
    cursor = (cursor + 1) % count;
    file->set_evict_cursor(cursor);
  }
  if (file->held_count() == 0)
    RemoveFile(ChunkKey{id, cursor}, /*evicted=*/true);
}

void CacheManager::RemoveFile(const ChunkKey& key, bool evicted) {
  std::unique_ptr<CacheFile> file = catalogue_.Remove(key.file);
  if (!file)
    return;
  const std::vector<CSession*> watchers = file->watchers();
  for (CSession* session : watchers)
    if (file->HasWatcher(session))
      session->Close();
  // Sessions hold the entry until their destruction removes them from it,
  // and a caller up the stack may still be walking its watchers: the entry is
  // destroyed by the heartbeat once nobody watches it.
  retired_.push_back(std::move(file));
  if (evicted) {
    store_->DeleteFileInfo(key.file);
    store_->DropFileRecords(key.file, catalogue_.EncodeLru());
    PacketPtr p = BuildTrkFileRemove(key.file, app_->peer_id_bytes());
    SendToTracker(p.get());
  } else {
    store_->DeleteFileData(key, catalogue_.EncodeLru());
    PacketPtr p = BuildTrkFileRemove(key.file, std::nullopt);
    SendToTracker(p.get());
  }
}

void CacheManager::SweepRetired() {
  retired_.erase(
      std::remove_if(retired_.begin(), retired_.end(),
                     [](const std::unique_ptr<CacheFile>& f) { return f->watchers().empty(); }),
      retired_.end());
}

void CacheManager::MarkUsed(const FileId& id) {
  if (catalogue_.Touch(id))
    lru_unsaved_ = true;
}

void CacheManager::SaveLruIfMoved() {
  if (lru_unsaved_)
    PersistLru();
}

void CacheManager::PersistLru() {
  if (!store_->is_open())
    return;
  lru_unsaved_ = false;
  if (catalogue_.lru().empty())
    store_->DeleteLruList();
  else
    store_->PutSetting(kLruListSetting, catalogue_.EncodeLru());
}

void CacheManager::PersistFileInfo(const CacheFile& file) {
  if (!store_->is_open())
    return;
  if (std::optional<std::string> info = EncodeFileInfo(file.path(), file.channel_id()))
    store_->PutFileInfo(file.file_id(), *info);
}

void CacheManager::AnnounceFile(const CacheFile& file) {
  CVodApp* app = app_;
  PacketPtr p = BuildTrkFileAdd(file.file_id(), app->peer_id_bytes(), app->own_address(),
                                file.path(), file.channel_id(), 1);
  SendToTracker(p.get());
}

bool CacheManager::SendToTracker(CMsgPacket* packet) {
  return tracker_sink_ != nullptr && tracker_sink_->SendToTracker(packet);
}

void CacheManager::Report(bool full) {
  CVodApp* app = app_;
  const PeerId peer = app->peer_id_bytes();
  if (!full) {
    PacketPtr p = BuildTrkLeave(peer);
    SendToTracker(p.get());
    return;
  }
  const uint64_t received = meter_ != nullptr ? meter_->TotalReceived() : 0;
  const uint64_t sent = meter_ != nullptr ? meter_->TotalSent() : 0;
  const uint64_t received_rate = (received - last_received_) * 1000 / kReportPeriodMs;
  const uint64_t sent_rate = (sent - last_sent_) * 1000 / kReportPeriodMs;
  TrkTraffic traffic;
  traffic.rate = static_cast<uint32_t>(received_rate + sent_rate);
  traffic.partner_links = partner_sink_ != nullptr ? partner_sink_->PartnerLinkCount() : 0;
  traffic.received = static_cast<uint32_t>(received - last_received_);
  traffic.sent = static_cast<uint32_t>(sent - last_sent_);
  last_received_ = received;
  last_sent_ = sent;
  last_rate_ = traffic.rate;

  const CPeerAddrInfo own = app->own_address();
  const bool full_list = report_counter_ % kFullReportEvery == 0;
  ++report_counter_;
  if (!full_list) {
    PacketPtr p = BuildTrkStatus(peer, own, traffic);
    SendToTracker(p.get());
    return;
  }
  std::vector<TrkFileEntry> entries;
  entries.reserve(catalogue_.size());
  for (const auto& [id, file] : catalogue_.files())
    entries.push_back(
        TrkFileEntry{id, file->path(), file->channel_id(), !file->watchers().empty()});
  for (size_t i = 0; i < entries.size(); i += kTrkFileListMaxFiles) {
    const size_t n = std::min<size_t>(kTrkFileListMaxFiles, entries.size() - i);
    const bool last = i + n == entries.size();
    PacketPtr p = BuildTrkFileList(peer, own, traffic, std::span(entries).subspan(i, n), last);
    if (!SendToTracker(p.get())) {
      // The next report is a full list again.
      --report_counter_;
      break;
    }
  }
}

void CacheManager::OnMessage(Message* msg) {
  VOD_DCHECK_RUN_ON(&checker_);
  switch (msg->message_id) {
  case kMsgHeartbeat:
    SaveLruIfMoved();
    SweepRetired();
    ReopenIfQuiet();
    if (thread_ != nullptr)
      thread_->PostDelayed(kHeartbeatMs, this, kMsgHeartbeat);
    break;
  case kMsgReport:
    Report(true);
    if (thread_ != nullptr)
      thread_->PostDelayed(kReportMs, this, kMsgReport);
    break;
  default:
    break;
  }
}

} // namespace vod
