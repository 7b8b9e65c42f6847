// One player connection of the local HTTP server, seen as a playback: it
// reads the player's request, works out the media file and its web server
// from the channel URL, answers from the chunk cache in chunk order (checking
// each chunk against the file's CRC list), keeps the cache filled ahead of
// the player from the web server, and rewrites the head of FLV and MP4 files
// for "start" seeks.
//
// What is sent is an HttpAnswerPlan, made once the meta chunk (and, for a
// seek, the FLV or MP4 head) is known; the session only fetches the chunks
// it names, checks them and hands them to the connection.
//
// Lifetime: created by CSessionMgr for one CHttpServer (kind 0) and destroyed
// by it when the connection closes; the connection outlives the session.
// Main engine thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"
#include "engine/core/channelurl/channelurl.h"
#include "engine/core/http/httpanswerplan.h"
#include "engine/core/http/httpcrclist.h"
#include "engine/core/http/httpfetchplan.h"
#include "engine/core/http/httplivechunk.h"
#include "engine/core/http/httpquery.h"
#include "engine/core/http/unstoredchunks.h"
#include "engine/core/session/session.h"
#include "engine/core/stats/stallwatch.h"
#include "engine/wire/fileid.h"

namespace vod {

class CAsyncNameLookup;
class CacheFile;
class CConnection;
class CFlvHeader;
class CHttpRequest;
class CacheManager;
class CChannelURLTable;
class CHttpClientMgr;
class CHttpServer;
class COverlayMgr;
class CMp4File;
class Mp4IndexCache;
class CScheduleSrv;
class CTrafficStats;
class CTrkClient;
class CVodApp;
struct Settings;

// What a session uses; none owned, all outlive the sessions. `cache`, `urls`,
// `clients`, `app` (identity, addresses, DNS answer cache) and `settings`
// (the engine's, read at its start) are required,
// and `schedule` for channels in schedule mode;
// without an overlay there are no partners, without stats nothing is counted
// and there is no status page, without a tracker client no tracker is named
// or asked; without an MP4 index cache every seek reads its file's head.
struct HttpSessionDeps {
  CacheManager* cache = nullptr;
  CChannelURLTable* urls = nullptr;
  CHttpClientMgr* clients = nullptr;
  COverlayMgr* overlay = nullptr;
  CTrafficStats* stats = nullptr;
  CScheduleSrv* schedule = nullptr;
  CTrkClient* tracker = nullptr;
  const Settings* settings = nullptr;
  CVodApp* app = nullptr;
  Mp4IndexCache* mp4_index = nullptr;
};

class CHttpSession : public CSession, public HasSlots {
public:
  enum State { kIdle = 0, kNeedMeta = 1, kWaitMeta = 2, kStreaming = 3 };
  static constexpr int32_t kNoRequestCloseMs = 2500;
  static constexpr int32_t kMetaWaitMs = 10000;
  static constexpr int32_t kFetchRetryMs = HttpFetchPlan::kFetchRetryMs;
  static constexpr int kFetchAheadSeconds = HttpFetchPlan::kFetchAheadSeconds;
  static constexpr int kSendAheadSeconds = 50;
  static constexpr uint64_t kDefaultSendBase = 2097152;
  static constexpr int64_t kMetaMaxAgeSeconds = 86400;
  static constexpr int kMaxRedirects = 10;
  // Most chunks one Pump call sends (the output cap usually stops it first).
  static constexpr int kMaxChunksPerPump = 16;
  // Most chunks of an MP4 head fetched from the origin at once: all of a
  // two-hour lecture's (about 5 MB), so that its seek waits one round trip
  // for them rather than one per few chunks.
  static constexpr int kMaxHeadFetches = 64;
  // Most data chunks one session has asked of the origin and not yet got.
  static constexpr int kMaxOriginFetches = HttpFetchPlan::kMaxOriginFetches;
  static constexpr int kUrgentSeconds = HttpFetchPlan::kUrgentSeconds;

  // Subscribes to `server`'s request notifier. `server` is not owned and
  // outlives the session, as does everything in `deps`.
  CHttpSession(CHttpServer* server, const HttpSessionDeps& deps);
  // Leaves the file's watchers; frees the FLV/MP4 helpers.
  ~CHttpSession() override;

  // The factory CSessionMgr uses for kind 0: null unless `connection` is a
  // CHttpServer.
  static std::unique_ptr<CSession> Create(CConnection* connection, const HttpSessionDeps& deps);
  // The file identity of an HTTP origin URL: MD5 of url + "[id-v1]".
  static FileId ComputeFileId(const std::string& url);
  // The bytes that may have gone to the player `elapsed` seconds after
  // playing started, when `seconds` of play may be sent ahead at
  // `per_second` bytes a second beyond `base` bytes.
  static uint64_t PacedBytes(uint64_t base, int seconds, int64_t elapsed, uint64_t per_second);

  // CSession, all on the engine thread.
  void OnTimer() override;
  void Pump() override;
  void OnMetaReady() override;
  void OnChunkArrived(int code) override;
  FileId GetFileId() const override { return file_id_; }
  ChunkPick PickChunkForPartner(CPartnerLink* link) override;
  void Close() override;
  // Keeps the meta, or a chunk the player waits for, that the cache could
  // not store, and plays on from it.
  void OnChunkUnstored(const Chunk& chunk) override;

  // From the origin client (engine thread). `bytes`/`body` are not kept.
  void SetCrcList(std::span<const uint8_t> bytes);
  void OnOriginSize(uint64_t size);
  // The body so far of data chunk `index`, whose answer promised
  // `promised` bytes of exactly the chunk: kept, and sent on as it comes
  // (the answer's first chunk too, once the meta gives its headers) when
  // the promise is the length the meta gives the chunk.
  void OnLiveData(ChunkIndex index, std::span<const uint8_t> body, uint64_t promised);
  // The origin fetch of data chunk `index` ended without the chunk: when
  // some of it already went to the player, the answer cannot be completed
  // truthfully and the connection is closed.
  void OnChunkFailed(ChunkIndex index);
  void OnRedirect(const std::string& location);
  // The chunk asked with the meta (RequestFirstChunk), whole, arrived
  // before the cache held the meta: kept until the meta tells the file's
  // chunk count, then pushed to the cache. `chunk` is copied.
  void OnEarlyChunk(const Chunk& chunk);
  void OnOrigin404();

  int state() const { return state_; }
  size_t crc_count() const { return crc_list_.size(); }

private:
  void OnRequest(CHttpRequest* request);
  // True when `host` (the request's Host) is 127.0.0.1 or localhost with
  // the port the player connected to.
  bool IsOwnHost(const std::string& host) const;
  bool ParseRequest(CHttpRequest* request);
  // Answers "/status" and "/status.json"; false for any other path.
  bool AnswerStatus(const CHttpRequest& request);
  void BuildOriginPath(const std::string& received_path);
  bool StartFile();
  void ReadMeta();
  void AdvanceScan();
  // False when nothing could be asked (the origin's name is still being
  // looked up, or the connect failed at once).
  bool RequestFromOrigin(ChunkIndex index);
  SocketAddress ChooseOrigin();
  // The meta (and CRC) requests; waits while the origin's name is looked up.
  void RequestMeta();
  // Asks for the answer's first chunk beside the meta (for a seek, chunk 1,
  // where the file's head begins).
  void RequestFirstChunk();
  // Stores the chunk kept by OnEarlyChunk once the meta has come.
  void StoreEarlyChunk();
  // The meta wait ended without a new meta: a held one is used as it is (the
  // origin may be out of reach), else the player gets the 404 page.
  void MetaFailed();
  // Looks `host` up off the engine thread; OnNameAnswer takes the answer.
  void LookUp(const std::string& host);
  void OnNameAnswer(const std::string& host, const std::vector<uint32_t>& ips);
  void FetchAhead();
  // Chunks of [from, end) asked of the origin: the first that need fetching,
  // while fewer than kMaxOriginFetches are running; from `urgent_end` on only
  // those no partner may hold.
  void FetchRange(uint64_t from, uint64_t end, uint64_t urgent_end);
  // Takes the CRC list once the meta tells how many chunks it must cover.
  void ApplyCrcList();
  uint32_t ByteRate();
  void FeedMp4();
  // Takes the MP4 head found by an earlier play of this version of the file.
  void AdoptMp4Index();
  void FetchMp4Head();
  bool IsFarAhead(int seconds);
  // Makes the answer's plan once its head is known; false while an FLV or
  // MP4 head is still awaited, or when the plan was the whole answer (or a
  // refusal).
  bool PlanAnswer();
  // The seek head, once the media code has it; false while it is awaited.
  bool TakeSeekHead(HttpAnswerHead* head);
  HttpAnswerAsk Ask() const;
  // A plan was made that is not a refusal (the fetch window follows it).
  bool HasPlan() const { return plan_ && plan_->kind() != HttpAnswerPlan::Kind::kRefused; }
  // Writes the headers and an MP4 seek's head before its first chunk.
  void SendHeadEarly();
  // Sends what arrived of chunk k and may go now; true when anything was
  // written.
  bool SendLive(ChunkIndex k);
  // Keeps what arrived of chunk `index` (OnLiveData without the Pump); true
  // when there may be new bytes of it to send (see HttpLiveChunk::Take).
  bool TakeLive(ChunkIndex index, std::span<const uint8_t> body, uint64_t promised);
  // The bytes of chunk k that arrived before the meta was known, taken from
  // its running fetch.
  void CatchUpLive(ChunkIndex k);
  // Some of the answer went out from a chunk that then failed: nothing true
  // can follow, so the connection ends once what was written is out.
  void AbandonAnswer(ChunkIndex k, const char* why);
  // Sends chunk k (or what arrived of it); false when nothing more can go now.
  bool SendNext();
  bool CheckCrc(ChunkIndex k, std::span<const uint8_t> data);
  // Chunk c from the cache, or from the chunks it could not store; the bytes
  // are valid until the next cache call or change of the hold.
  std::optional<std::span<const uint8_t>> ChunkBytes(ChunkIndex c);
  // Not worth fetching now: kept unstored already, or (while chunks pass
  // through) beyond what the hold can keep.
  bool SkipFetch(ChunkIndex c) const;
  // Tells the file what a partner's chunk must look like (size, CRC).
  void PublishCheck();

  CHttpServer* const server_;
  const HttpSessionDeps deps_;
  CHttpRequest* request_ = nullptr;
  CacheFile* file_ = nullptr;
  FileId file_id_;
  CChannelURL channel_;
  uint32_t created_tick_;
  int state_ = kIdle;
  bool request_seen_ = false;
  // Set by an origin redirect, cleared by a 404 after it.
  std::optional<SocketAddress> redirect_;
  int redirect_count_ = 0;
  SocketAddress origin_address_;
  unsigned rand_state_;
  std::string start_text_;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = 0;
  HttpRangeKind range_kind_ = HttpRangeKind::kNone;
  ByteRange answer_range_; // a Range on a seek answer
  uint32_t current_chunk_ = 0;
  uint32_t scan_chunk_ = 1;
  uint32_t chunk_count_ = 1;
  uint64_t file_size_ = 0;
  std::string content_type_;
  uint64_t meta_time_ = 0;
  std::unique_ptr<CFlvHeader> flv_;
  std::unique_ptr<CMp4File> mp4_;
  uint32_t byte_rate_ = 0;
  HttpSeek seek_ = HttpSeek::kNone;
  uint32_t meta_request_tick_ = 0;
  uint32_t rate_tick_ = 0;
  // The side file, held until the meta tells whether it fits, then in use.
  HttpCrcList crc_list_;
  COverlayMgr* overlay_ = nullptr; // not owned
  CTrafficStats* stats_ = nullptr; // not owned
  StallWatch stall_;
  int64_t play_start_ms_ = 0; // on the stats' clock
  bool crc_requested_ = false;
  // A held meta is being refreshed; it is used as it is if that fails.
  bool stale_meta_ = false;
  bool site_refused_ = false; // the request named a site the operator did not list
  // Host names being looked up: the origin's, a redirect's.
  std::unique_ptr<CAsyncNameLookup> lookup_;
  std::string redirect_host_; // a redirect waiting for its lookup
  uint16_t redirect_port_ = 0;
  bool origin_lookup_done_ = false;
  // Data chunks this session asked of the origin, and when.
  HttpFetchPlan fetch_;
  // The answer's current chunk while it arrives from the origin.
  HttpLiveChunk live_;
  // The chunk asked beside the meta (index 0: none), and its bytes while
  // the meta has not come.
  struct EarlyChunk {
    ChunkIndex index = 0;
    std::vector<uint8_t> bytes;
  } early_;
  // Where the answer stands: kUnplanned until PlanAnswer made plan_ (or a
  // HEAD was answered), kPlanned until the first write, kSending while
  // chunks go out, kFinished once nothing more will be written.
  enum class Phase { kUnplanned, kPlanned, kSending, kFinished };
  Phase phase_ = Phase::kUnplanned;
  std::optional<HttpAnswerPlan> plan_;
  std::vector<uint8_t> head_; // the FLV or MP4 head of a seek answer
  bool head_sent_ = false;    // ... written before the first chunk
  // What the cache could not store: the meta, and a few chunks until sent.
  std::vector<uint8_t> unstored_meta_;
  UnstoredChunks unstored_;
  bool passing_through_ = false; // the last chunk of the file was not stored
};

} // namespace vod
