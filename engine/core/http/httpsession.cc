#include "engine/core/http/httpsession.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/cache/cacherecords.h"
#include "engine/core/channelurl/asyncnamelookup.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/channelurl/urlcoding.h"
#include "engine/core/http/httpclient.h"
#include "engine/core/http/httpclientmgr.h"
#include "engine/core/http/httpplayerask.h"
#include "engine/core/http/httprequest.h"
#include "engine/core/http/httpserver.h"
#include "engine/core/http/httptables.h"
#include "engine/core/http/redirectlocation.h"
#include "engine/core/http/statuspage.h"
#include "engine/core/media/flvheader.h"
#include "engine/core/media/mp4file.h"
#include "engine/core/media/mp4index.h"
#include "engine/core/media/mp4indexcache.h"
#include "engine/core/p2p/overlaymgr.h"
#include "engine/core/p2p/partnerlink.h"
#include "engine/core/p2p/schedulesrv.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/platform/ticks.h"
#include "engine/wire/msgbuilders.h"

namespace vod {
namespace {

// The channel's path as an absolute origin path.
std::string RootedPath(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
    return path;
  return "/" + path; // insert(0, ...) trips a false -Wrestrict in g++ 12 at -O2
}

} // namespace

CHttpSession::CHttpSession(CHttpServer* server, const HttpSessionDeps& deps)
    : server_(server), deps_(deps), created_tick_(Time()),
      rand_state_(static_cast<unsigned>(std::time(nullptr))) {
  overlay_ = deps.overlay;
  stats_ = deps.stats;
  server_->SignalRequestReceived.Connect(this, &CHttpSession::OnRequest);
}

CHttpSession::~CHttpSession() {
  server_->SignalRequestReceived.Disconnect(this);
  if (file_ != nullptr)
    file_->RemoveWatcher(this);
  if (overlay_ != nullptr)
    overlay_->RemoveSession(this);
}

std::unique_ptr<CSession> CHttpSession::Create(CConnection* connection,
                                               const HttpSessionDeps& deps) {
  auto* server = dynamic_cast<CHttpServer*>(connection);
  if (server == nullptr)
    return nullptr;
  return std::make_unique<CHttpSession>(server, deps);
}

FileId CHttpSession::ComputeFileId(const std::string& url) {
  const std::string text = url + "[id-v1]";
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  FileId id;
  md5_digest(&ctx, id.bytes.size(), id.bytes.data());
  return id;
}

void CHttpSession::Close() {
  server_->Remove();
}

// ---- request handling ----------------------------------------------------

void CHttpSession::OnRequest(CHttpRequest* request) {
  request_seen_ = true;
  LOG(LS_INFO) << request->ToLogText();
  if (request->method() != kHttpGet && request->method() != kHttpHead) {
    Close();
    return;
  }
  const std::string host = request->GetHeader(HttpHeaderName(kHttpHost));
  if (!IsOwnHost(host)) {
    // A page elsewhere that points its own name at 127.0.0.1 (DNS rebinding)
    // still names itself here: it must not read through us.
    LOG(LS_WARNING) << "request for host \"" << host << "\" refused";
    server_->Send403();
    phase_ = Phase::kFinished;
    return;
  }
  request_ = request;
  if (AnswerStatus(*request)) {
    phase_ = Phase::kFinished;
    return;
  }
  if (request->path().find("crossdomain.xml") != std::string::npos) {
    server_->SendCrossDomain(CHttpServer::kCrossDomainXml);
    phase_ = Phase::kFinished;
    return;
  }
  // Whatever is answered from here on is to be played, never read as a page.
  server_->response()->SetHeader("X-Content-Type-Options", "nosniff");
  if (!ParseRequest(request)) {
    if (site_refused_)
      server_->Send403();
    else
      server_->Send400();
    phase_ = Phase::kFinished; // the connection ends once the page is out
    return;
  }
  if (!StartFile()) {
    Close();
    return;
  }
  rate_tick_ = Time();
  if (!file_->IsHeld(kMetaChunk)) {
    state_ = kNeedMeta;
  } else {
    ReadMeta();
    if (static_cast<int64_t>(meta_time_) + kMetaMaxAgeSeconds < std::time(nullptr)) {
      state_ = kNeedMeta; // older than a day: ask the origin again
      stale_meta_ = true;
    } else {
      OnMetaReady();
    }
  }
  // At once rather than on the next tick (the timer stays the fallback).
  if (state_ == kNeedMeta)
    RequestMeta();
}

bool CHttpSession::IsOwnHost(const std::string& host) const {
  const AsyncSocket* socket = server_->socket();
  if (socket == nullptr)
    return false;
  // Built by appending: GCC 12 at -O2 takes "literal" + string for an
  // overlapping copy (-Wrestrict) and fails the release build.
  std::string port(1, ':');
  port.append(std::to_string(socket->GetLocalAddress().port()));
  std::string lower = host;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto is = [&](std::string_view name) {
    return lower.size() == name.size() + port.size() && lower.compare(0, name.size(), name) == 0 &&
           lower.compare(name.size(), std::string::npos, port) == 0;
  };
  return is("127.0.0.1") || is("localhost");
}

bool CHttpSession::AnswerStatus(const CHttpRequest& request) {
  const CStatusPage::Kind kind = CStatusPage::Route(request.path());
  if (kind == CStatusPage::Kind::kNone || stats_ == nullptr)
    return false;
  const StatusView view = CStatusPage::Gather(*stats_, *deps_.cache, *deps_.settings);
  const std::string body =
      kind == CStatusPage::Kind::kJson ? CStatusPage::Json(view) : CStatusPage::Html(view);
  CHttpResponse* response = server_->response();
  response->SetHeader("Cache-Control", "no-store");
  response->SetHeader("X-Content-Type-Options", "nosniff");
  // The page runs nothing and loads nothing, and no other page may frame it.
  response->SetHeader("Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()),
                                              request.method() == kHttpHead ? 0 : body.size());
  server_->SendHeaderAndBody(kind == CStatusPage::Kind::kJson ? "application/json"
                                                              : "text/html;charset=utf-8",
                             bytes, body.size());
  return true;
}

bool CHttpSession::ParseRequest(CHttpRequest* request) {
  const std::string received_path = request->path();
  const std::string path = UrlDecode(received_path);
  const std::string url = HttpQuery::Value(path, "url");
  if (url.empty()) {
    LOG(LS_ERROR) << "未找到url参数!";
    return false;
  }
  // Host names are looked up off the engine thread (LookUp), when needed.
  if (!channel_.Parse(url, false)) {
    LOG(LS_ERROR) << "解析URL失败!";
    return false;
  }
  // Before anything is fetched or a tracker adopted: the operator may have
  // narrowed which sites pages can send the engine to.
  const Settings& settings = *deps_.settings;
  for (const std::string* host : {&channel_.origin_host(), &channel_.p2p_host()}) {
    if (!host->empty() && !settings.SiteAllowed(*host)) {
      LOG(LS_WARNING) << "request naming site \"" << *host << "\" refused (TARSEL_SITES)";
      site_refused_ = true;
      return false;
    }
  }
  if (!channel_.schedule_mode() && deps_.tracker != nullptr) {
    deps_.tracker->SetTrackerAddress(channel_.GetP2PHost(), channel_.p2p_port(),
                                     /*save=*/true);
  }
  const std::string ext = HttpQuery::Extension(channel_.path());
  // The type comes from our table, never from the web server: an origin
  // that says text/html must not get a page into our origin.
  content_type_ = HttpAnswerPlan::MediaTypeFor(ext);
  if (ext == "flv")
    flv_ = std::make_unique<CFlvHeader>();
  else if (ext == "mp4")
    mp4_ = std::make_unique<CMp4File>();

  const HttpPlayerAsk ask =
      HttpPlayerAsk::Read(path, ext, request->GetHeader(HttpHeaderName(kHttpRange)));
  start_text_ = ask.start_text;
  seek_ = ask.seek;
  range_kind_ = ask.range_kind;
  range_start_ = ask.start;
  range_end_ = ask.end;
  answer_range_ = ask.answer_range;
  current_chunk_ = static_cast<uint32_t>(range_start_ / kHttpChunkSize + 1);
  BuildOriginPath(received_path);
  return true;
}

void CHttpSession::BuildOriginPath(const std::string& received_path) {
  std::string origin_path = RootedPath(channel_.path());
  if (channel_.schedule_mode())
    origin_path += "?sip=" + channel_.origin_host() + "&sport=" + channel_.origin_port_text();
  request_->set_path(UrlEncode(origin_path) + HttpQuery::ForwardedQuery(received_path));
  request_->SetHeader(HttpHeaderName(kHttpHost), channel_.GetHostPort("http"));
}

bool CHttpSession::StartFile() {
  const std::string url = channel_.GetUrl("http");
  file_id_ = ComputeFileId(url);
  LOG(LS_INFO) << "##################FILEID: " << file_id_.ToHex() << " URL: " << url;
  // The table keeps the file's path and channel for the cache; the origin's
  // addresses come from the session's own lookup off this thread.
  deps_.urls->Update(file_id_, channel_.raw(), /*lookup=*/false);
  if (channel_.schedule_mode()) {
    deps_.schedule->Request(SocketAddress(channel_.GetP2PHost(), channel_.p2p_port()),
                            static_cast<uint32_t>(channel_.channel_id()));
  } else if (overlay_ == nullptr && deps_.tracker != nullptr) {
    // Without an overlay nobody else asks the tracker for peers of the file.
    // (With one, the overlay asks when the session joins it, and again every
    // 60 s while the file has no partners, once the tracker is known.)
    CVodApp* app = deps_.app;
    PacketPtr packet = BuildTrkPeerRequest(file_id_, app->peer_id_bytes(), app->own_address());
    if (packet != nullptr)
      deps_.tracker->SendToTracker(packet.get());
  }
  file_ = deps_.cache->OpenFile(file_id_, channel_.path(),
                                static_cast<uint32_t>(channel_.channel_id()));
  if (file_ == nullptr)
    return false;
  if (stats_ != nullptr) {
    stats_->NameFile(file_id_, channel_.path());
    play_start_ms_ = stats_->Now();
  }
  file_->AddWatcher(this);
  if (overlay_ != nullptr)
    overlay_->AddSession(this);
  if (file_->IsHeld(kMetaChunk))
    ReadMeta();
  return true;
}

void CHttpSession::ReadMeta() {
  if (file_ == nullptr)
    return;
  std::optional<std::span<const uint8_t>> meta = ChunkBytes(kMetaChunk);
  if (!meta)
    return;
  std::optional<MetaRecord> record = DecodeMetaRecord(*meta);
  if (!record)
    return; // a meta chunk shorter than its own lengths is not used
  chunk_count_ = record->chunk_count;
  file_size_ = record->file_size;
  meta_time_ = record->fetch_time;
  if (mp4_ != nullptr) {
    mp4_->SetFileSize(file_size_);
    AdoptMp4Index();
  }
  if (range_kind_ == HttpRangeKind::kFileBytes)
    range_end_ = HttpAnswerPlan::ClampRangeEnd(range_end_, file_size_);
}

void CHttpSession::PublishCheck() {
  if (file_ == nullptr || file_size_ == 0)
    return;
  // Another session of the file may have the side file already.
  file_->SetCheck(crc_list_.CheckFor(file_size_, chunk_count_, file_->check()));
}

void CHttpSession::OnMetaReady() {
  if (file_ == nullptr)
    return;
  chunk_count_ = file_->chunk_count();
  state_ = kStreaming;
  stale_meta_ = false;
  ReadMeta();
  ApplyCrcList();
  PublishCheck();
  StoreEarlyChunk();
  if (!crc_requested_ && crc_list_.empty()) {
    // Served from the cache: chunks are checked all the same, and so are
    // the partners' before they are stored.
    crc_requested_ = true;
    RequestFromOrigin(kCrcChunk);
  }
  AdvanceScan();
  Pump();
  FetchAhead();
}

void CHttpSession::AdvanceScan() {
  if (file_ == nullptr)
    return;
  scan_chunk_ = current_chunk_;
  while (scan_chunk_ < chunk_count_ && file_->IsHeld(scan_chunk_))
    ++scan_chunk_;
}

void CHttpSession::OnChunkArrived(int code) {
  if (code == 2)
    return;
  passing_through_ = false;
  AdvanceScan();
  Pump();
  // The window has moved (or its head is known now): keep it full.
  if (state_ == kStreaming)
    FetchAhead();
}

ChunkPick CHttpSession::PickChunkForPartner(CPartnerLink* link) {
  // Only with the file's size known can a partner's chunk be checked.
  if (overlay_ == nullptr || file_ == nullptr || state_ != kStreaming ||
      scan_chunk_ >= chunk_count_ || file_->check().file_size == 0)
    return ChunkPick{};
  const CPartnerRecord* partner = overlay_->FindPartner(file_id_, link->id());
  if (partner == nullptr)
    return ChunkPick{};
  for (ChunkIndex i = scan_chunk_; i < chunk_count_; ++i) {
    if (file_->NeedsFetching(i) && !SkipFetch(i) && partner->bitmap.Get(i)) {
      const uint32_t distance = i > current_chunk_ ? i - current_chunk_ : 0;
      return ChunkPick{i, static_cast<uint16_t>(std::min<uint32_t>(distance, 0xFFFE))};
    }
  }
  return ChunkPick{};
}

// ---- timers and fetching ---------------------------------------------------

void CHttpSession::OnTimer() {
  // An answered or refused request ends its connection once its bytes are
  // out: idle connections would otherwise hold the server's slots.
  if (phase_ == Phase::kFinished && server_->output_size() == 0) {
    Close();
    return;
  }
  switch (state_) {
  case kIdle:
    if (!request_seen_ && TimeSince(created_tick_) >= kNoRequestCloseMs)
      Close();
    break;
  case kNeedMeta:
    // Waiting for a name: as long as a meta request may take.
    if (lookup_ != nullptr && TimeSince(meta_request_tick_) >= kMetaWaitMs)
      MetaFailed();
    else
      RequestMeta();
    break;
  case kWaitMeta:
    if (deps_.clients->IsPending({file_id_, kMetaChunk}) != nullptr &&
        TimeSince(meta_request_tick_) < kMetaWaitMs)
      break;
    MetaFailed();
    break;
  case kStreaming:
    FetchAhead();
    break;
  default:
    break;
  }
}

void CHttpSession::RequestMeta() {
  if (!redirect_host_.empty())
    return; // the redirect's address is being looked up
  if (!redirect_ && !channel_.schedule_mode() && channel_.origin_ips().empty() &&
      !origin_lookup_done_) {
    LookUp(channel_.origin_host());
    return;
  }
  RequestFromOrigin(kMetaChunk);
  RequestFromOrigin(kCrcChunk);
  RequestFirstChunk();
  if (file_size_ == 0) {
    // The chunks after the first are asked once the meta is in: their
    // connections open now, beside it, and save that answer a round trip.
    // A seek's head may span dozens of chunks, all asked at once.
    const int spare = seek_ == HttpSeek::kMp4 ? kMaxHeadFetches - 1 : kMaxOriginFetches - 1;
    deps_.clients->Warm(ChooseOrigin(), static_cast<size_t>(spare));
  }
  crc_requested_ = true;
  meta_request_tick_ = Time();
  state_ = kWaitMeta;
}

// A cold play would otherwise wait a round trip for the meta before asking
// for the chunk it starts with.
void CHttpSession::RequestFirstChunk() {
  if (file_size_ != 0 || file_ == nullptr)
    return;
  // An FLV seek answer starts with the file's own head, in chunk 1; an MP4
  // seek's start is known only from its head, whose search begins there.
  const bool from_head = seek_ == HttpSeek::kFlv || seek_ == HttpSeek::kMp4;
  const ChunkIndex index = from_head ? 1 : current_chunk_;
  if (index == kMetaChunk || !RequestFromOrigin(index))
    return;
  early_.index = index;
  early_.bytes.clear();
  fetch_.Asked(index, Time());
}

void CHttpSession::OnEarlyChunk(const Chunk& chunk) {
  if (file_ == nullptr || chunk.key.file != file_id_ || chunk.key.index != early_.index)
    return;
  early_.bytes.assign(chunk.data, chunk.data + chunk.length);
  // A meta the cache could not store has come already.
  if (state_ == kStreaming)
    StoreEarlyChunk();
}

void CHttpSession::StoreEarlyChunk() {
  if (early_.bytes.empty())
    return;
  const std::vector<uint8_t> bytes = std::move(early_.bytes);
  early_.bytes.clear();
  const ChunkIndex index = early_.index;
  const uint64_t start = uint64_t{index - 1} * kHttpChunkSize;
  // Its length must be what the meta's size gives: else it belongs to
  // another version of the file (or lies past its end).
  if (index >= chunk_count_ || start >= file_size_ ||
      bytes.size() != std::min<uint64_t>(kHttpChunkSize, file_size_ - start)) {
    LOG(LS_WARNING) << "chunk " << index << " asked with the meta does not fit it, dropped";
    fetch_.Forget(index);
    return;
  }
  deps_.cache->PushChunk(
      Chunk{{file_id_, index}, bytes.data(), static_cast<uint32_t>(bytes.size())}, 0);
}

void CHttpSession::MetaFailed() {
  if (stale_meta_ && file_ != nullptr && file_->IsHeld(kMetaChunk)) {
    // Offline playback: what is cached plays, however old its meta.
    LOG(LS_WARNING) << "no fresh meta from the web server, playing the held one";
    OnMetaReady();
    return;
  }
  state_ = kIdle;
  created_tick_ = Time();
  // One answer per connection: a meta arriving later writes nothing more.
  if (phase_ != Phase::kFinished) {
    server_->Send404();
    phase_ = Phase::kFinished;
  }
}

void CHttpSession::LookUp(const std::string& host) {
  if (lookup_ == nullptr) {
    lookup_ = std::make_unique<CAsyncNameLookup>(
        Thread::Current(),
        [this](const std::string& name, const std::vector<uint32_t>& ips) {
          OnNameAnswer(name, ips);
        },
        CChannelURL::BlockingLookup());
  }
  if (lookup_->IsRunning(host))
    return;
  meta_request_tick_ = Time();
  if (!lookup_->Start(host))
    OnNameAnswer(host, {});
}

void CHttpSession::OnNameAnswer(const std::string& host, const std::vector<uint32_t>& found) {
  std::vector<uint32_t> ips;
  CChannelURL::TakeAnswer(host, found, &ips, deps_.app);
  if (!redirect_host_.empty() && host == redirect_host_) {
    redirect_host_.clear();
    if (ips.empty()) {
      LOG(LS_WARNING) << "redirect to " << host << ", which does not resolve";
      MetaFailed();
      return;
    }
    redirect_ = SocketAddress(ips.front(), redirect_port_);
  } else if (host == channel_.origin_host() && !origin_lookup_done_) {
    origin_lookup_done_ = true;
    channel_.SetOriginIps(std::move(ips));
  }
  if (state_ == kNeedMeta)
    RequestMeta();
  else if (state_ == kStreaming)
    FetchAhead();
}

SocketAddress CHttpSession::ChooseOrigin() {
  if (redirect_)
    return *redirect_;
  if (channel_.schedule_mode())
    return deps_.schedule
        ->FirstCacheServer(SocketAddress(channel_.GetP2PHost(), channel_.p2p_port()),
                           static_cast<uint32_t>(channel_.channel_id()))
        .value_or(SocketAddress());
  if (origin_address_.ip() == 0 && !channel_.origin_ips().empty()) {
    const size_t pick = static_cast<size_t>(rand_r(&rand_state_)) % channel_.origin_ips().size();
    origin_address_ = SocketAddress(channel_.origin_ips()[pick], channel_.origin_port());
  }
  return origin_address_;
}

bool CHttpSession::RequestFromOrigin(ChunkIndex index) {
  if (!redirect_ && !channel_.schedule_mode() && channel_.origin_ips().empty() &&
      !origin_lookup_done_) {
    LookUp(channel_.origin_host()); // a cached meta: the name is needed only now
    return false;
  }
  OriginRequest request;
  request.fileId = file_id_;
  request.chunkIndex = index;
  request.origin = ChooseOrigin();
  request.sessionId = id();
  request.knownSize = file_size_;
  request.playerRequest = request_;
  return deps_.clients->RequestChunk(request);
}

void CHttpSession::FetchAhead() {
  if (file_ == nullptr || phase_ == Phase::kFinished)
    return;
  FetchMp4Head();
  // A seek fetches no media before its cut is known.
  if (seek_ == HttpSeek::kMp4 && !HasPlan())
    return;
  // An FLV seek answer starts with the file's own head, from chunk 1.
  if (seek_ == HttpSeek::kFlv && !flv_->parsed()) {
    FetchRange(1, std::min<uint64_t>(2, chunk_count_), UINT64_MAX);
    return;
  }
  if (IsFarAhead(kFetchAheadSeconds))
    return;
  HttpFetchWindowAsk ask;
  ask.current = current_chunk_;
  ask.chunk_count = chunk_count_;
  if (HasPlan())
    ask.plan_last = plan_->last_chunk();
  else if (range_kind_ == HttpRangeKind::kFileBytes && file_size_ > 0)
    ask.range_end = range_end_;
  ask.byte_rate = byte_rate_;
  ask.partners = overlay_ != nullptr && overlay_->HasPartners(file_id_);
  if (ask.partners) {
    const uint32_t rate = ByteRate();
    ask.byte_rate = rate;
    ask.urgent_end = HttpFetchPlan::UrgentEnd(range_start_, rate, TimeSince(rate_tick_));
    ask.ahead_end =
        HttpFetchPlan::ClockEnd(range_start_, rate, TimeSince(rate_tick_), kFetchAheadSeconds);
  }
  // What a partner holds (or may: its join is being answered) is left to the
  // partners until the player needs it within seconds.
  FetchRange(current_chunk_, HttpFetchPlan::UnheldWindowEnd(ask), HttpFetchPlan::WindowEnd(ask));
}

void CHttpSession::FetchRange(uint64_t from, uint64_t end, uint64_t urgent_end) {
  fetch_.Prune(current_chunk_, [this](ChunkIndex c) {
    if (file_->IsHeld(c))
      return true;
    // The chunk asked with the meta failed (it gets no re-ask delay: no
    // fetch of it is running).
    if (c == early_.index && early_.bytes.empty() &&
        deps_.clients->IsPending({file_id_, c}) == nullptr) {
      early_.index = 0;
      return true;
    }
    return false;
  });
  const uint32_t now = Time();
  const std::vector<ChunkIndex> chosen = fetch_.Choose(from, end, now, [&](ChunkIndex c) {
    if (c >= urgent_end && overlay_ != nullptr && overlay_->PartnerMayHold(file_id_, c))
      return false;
    return file_->NeedsFetching(c) && !SkipFetch(c);
  });
  for (ChunkIndex index : chosen) {
    if (!RequestFromOrigin(index))
      return;
    file_->MarkRequested(index);
    fetch_.Asked(index, now);
  }
}

uint32_t CHttpSession::ByteRate() {
  if (byte_rate_ != 0 || file_ == nullptr)
    return byte_rate_;
  uint32_t rate = 0;
  if (flv_ != nullptr && !flv_->parsed()) {
    std::optional<std::span<const uint8_t>> chunk = ChunkBytes(1);
    if (chunk && chunk->size() > 12) {
      flv_->SetChunk(*chunk);
      flv_->Parse();
      rate = flv_->ByteRate();
    }
  } else if (mp4_ != nullptr) {
    FeedMp4();
    if (mp4_->resolved())
      rate = mp4_->ByteRate();
  }
  if (rate != 0) {
    byte_rate_ = rate;
    rate_tick_ = Time();
  }
  return byte_rate_;
}

void CHttpSession::FeedMp4() {
  if (mp4_->IsReady() || file_size_ == 0)
    return;
  double seconds = seek_ == HttpSeek::kMp4 ? std::strtod(start_text_.c_str(), nullptr) : 0;
  seconds = std::clamp(seconds, 0.0, 4.0e6);
  const uint32_t ms = static_cast<uint32_t>(seconds * 1000);
  const bool searched = mp4_->index() == nullptr;
  mp4_->Seek(ms, [this](ChunkIndex c) -> std::optional<std::span<const uint8_t>> {
    if (c >= chunk_count_)
      return std::nullopt;
    return ChunkBytes(c);
  });
  const std::shared_ptr<const Mp4Index>& found = mp4_->index();
  if (!searched || found == nullptr)
    return;
  // The head is in: the spare connections opened for its chunks would only
  // hold slots of the web server (the media goes on the kept ones).
  if (seek_ == HttpSeek::kMp4)
    deps_.clients->DropSpares(ChooseOrigin());
  // Kept for the next seek only when read from the cache's own chunks (one
  // read from chunks passing through could not be checked against them).
  if (deps_.mp4_index == nullptr)
    return;
  for (ChunkIndex c : found->chunks()) {
    if (!file_->IsHeld(c))
      return;
  }
  deps_.mp4_index->Put(file_id_, {file_size_, chunk_count_, meta_time_}, found);
}

// A seek into a lecture played before then reads none of its head's chunks
// and walks none of its tables.
void CHttpSession::AdoptMp4Index() {
  if (deps_.mp4_index == nullptr || file_ == nullptr || file_size_ == 0 || mp4_->index() != nullptr)
    return;
  std::shared_ptr<const Mp4Index> index =
      deps_.mp4_index->Find(file_id_, {file_size_, chunk_count_, meta_time_},
                            [this](ChunkIndex c) { return file_->IsHeld(c); });
  if (index != nullptr)
    mp4_->Adopt(std::move(index));
}

// The chunks holding an MP4's head, wherever it lies in the file, are asked
// for together (a seek waits for them; a play from 0 needs them for its rate).
void CHttpSession::FetchMp4Head() {
  if (mp4_ == nullptr || file_ == nullptr || mp4_->IsReady())
    return;
  ByteRate(); // runs the search on what the cache holds
  int in_flight = 0;
  for (ChunkIndex c : mp4_->NeededChunks()) {
    if (in_flight >= kMaxHeadFetches)
      break;
    if (deps_.clients->IsPending({file_id_, c}) != nullptr) {
      ++in_flight;
    } else if (file_->NeedsFetching(c) && !unstored_.Has(c)) {
      if (!RequestFromOrigin(c))
        return;
      file_->MarkRequested(c);
      ++in_flight;
    }
  }
}

bool CHttpSession::IsFarAhead(int seconds) {
  if (current_chunk_ == 0)
    return false;
  uint64_t base = range_start_;
  if (base == 0) {
    base = kDefaultSendBase;
    if (mp4_ != nullptr) {
      const uint64_t head = std::max(mp4_->HeadLength(), mp4_->HeaderBytes());
      if (head > kDefaultSendBase)
        base = head;
    }
  }
  const uint32_t rate = ByteRate();
  const uint64_t per_second = rate != 0 ? static_cast<uint64_t>(rate * 1.2) : kHttpChunkSize;
  const int32_t elapsed = std::max<int32_t>(0, TimeSince(rate_tick_) / 1000);
  return uint64_t{current_chunk_ - 1} * kHttpChunkSize >
         PacedBytes(base, seconds, elapsed, per_second);
}

uint64_t CHttpSession::PacedBytes(uint64_t base, int seconds, int64_t elapsed,
                                  uint64_t per_second) {
  // In 64 bits: at 5 Mbit/s a 32-bit product wraps after 1.6 hours of play
  // and the lecture stops.
  const int64_t ahead = std::max<int64_t>(0, int64_t{seconds} + std::max<int64_t>(0, elapsed));
  return base + static_cast<uint64_t>(ahead) * per_second;
}

// ---- answering -------------------------------------------------------------

void CHttpSession::Pump() {
  if (state_ != kStreaming || file_ == nullptr || request_ == nullptr || phase_ == Phase::kFinished)
    return;
  if (request_->method() == kHttpHead) {
    phase_ = Phase::kFinished;
    WriteAnswerPart(server_, HttpAnswerPlan::HeadSend(file_size_, content_type_), {}, {});
    return;
  }
  // Several chunks per turn while the pacing and the output cap allow: one
  // chunk per 20 ms tick would hold a cached file to 5 MB/s.
  for (int turn = 0; turn < kMaxChunksPerPump; ++turn) {
    if (IsFarAhead(kSendAheadSeconds) || server_->IsOutputFull())
      return;
    if (phase_ == Phase::kUnplanned && !PlanAnswer())
      return;
    if (phase_ == Phase::kFinished || !SendNext())
      return;
  }
  // Stopped only by the turn's length: a cached file goes on at once rather
  // than 16 chunks per tick.
  if (phase_ != Phase::kFinished)
    RequestPump();
}

HttpAnswerAsk CHttpSession::Ask() const {
  HttpAnswerAsk ask;
  ask.seek = seek_;
  ask.range_kind = range_kind_;
  ask.start = range_start_;
  ask.end = range_end_;
  ask.answer_range = answer_range_;
  ask.file_size = file_size_;
  ask.content_type = content_type_;
  return ask;
}

bool CHttpSession::TakeSeekHead(HttpAnswerHead* head) {
  if (seek_ == HttpSeek::kMp4) {
    ByteRate(); // feeds the MP4 head from the cache
    if (!mp4_->resolved() && !mp4_->IsReady())
      return false;
    if (!mp4_->resolved())
      LOG(LS_WARNING) << "no MP4 head to seek in, serving the whole file";
    head_ = mp4_->TakeHead();
    head->source_start = mp4_->SourceStart();
    head->source_end = mp4_->SourceEnd();
  } else if (seek_ == HttpSeek::kFlv) {
    const bool tiny = file_->IsHeld(1) && file_->Size(1) <= 12;
    if (!flv_->parsed() && !tiny && (ByteRate(), !flv_->parsed()))
      return false; // the head comes from chunk 1, fetched first
    flv_->WriteHead(&head_);
    // A start between keyframes, or past the end, begins at the keyframe at
    // or before it when the file's index tells where that is.
    const auto key = flv_->KeyframeAtOrBeforeOffset(range_start_);
    if (key && key->offset >= CFlvHeader::kHeadSize && key->offset < file_size_)
      range_start_ = key->offset;
  }
  head->size = head_.size();
  return true;
}

bool CHttpSession::PlanAnswer() {
  HttpAnswerHead head;
  if (file_size_ != 0 && !TakeSeekHead(&head))
    return false;
  plan_ = HttpAnswerPlan::Make(Ask(), head);
  switch (plan_->kind()) {
  case HttpAnswerPlan::Kind::kRefused:
    LOG(LS_WARNING) << plan_->refusal();
    phase_ = Phase::kFinished;
    server_->Send416(plan_->total());
    return false;
  case HttpAnswerPlan::Kind::kEmpty:
  case HttpAnswerPlan::Kind::kHeadOnly:
    WriteAnswerPart(server_, plan_->Whole(), head_, {});
    phase_ = Phase::kFinished;
    return false;
  case HttpAnswerPlan::Kind::kStream:
    break;
  }
  range_start_ = plan_->src_start();
  current_chunk_ = plan_->first_chunk();
  phase_ = Phase::kPlanned;
  AdvanceScan();
  return true;
}

bool CHttpSession::SendNext() {
  const ChunkIndex k = current_chunk_;
  const uint64_t last = plan_->last_chunk();
  if (k > last) {
    phase_ = Phase::kFinished;
    return false;
  }
  if (!file_->IsHeld(k) && !unstored_.Has(k)) {
    SendHeadEarly();
    // Bytes still arriving keep the player going, a chunk sent whole as it
    // came in too; nothing at all is a wait.
    if (SendLive(k))
      stall_.Served();
    else if (stall_.Waiting(Time()) && stats_ != nullptr)
      stats_->OnStall(file_id_);
    return false;
  }
  const std::optional<std::span<const uint8_t>> chunk = ChunkBytes(k);
  if (!chunk) {
    file_->MarkAbsent(k);
    LOG(LS_WARNING) << "cachemagr lossing chunk:" << k;
    return false;
  }
  const std::span<const uint8_t> bytes = *chunk;
  if (!CheckCrc(k, bytes)) {
    unstored_.Drop(k);
    if (live_.SentOf(k) > 0)
      AbandonAnswer(k, "failed its CRC check");
    return false;
  }
  stall_.Served();
  if (stats_ != nullptr)
    stats_->OnChunkPlayed({file_id_, k}, bytes.size(), play_start_ms_);
  if (phase_ == Phase::kPlanned) {
    const HttpAnswerSend send =
        head_sent_ ? plan_->FirstAfterHead(bytes.size()) : plan_->First(bytes.size());
    if (range_kind_ == HttpRangeKind::kFileBytes && send.mode == CHttpServer::kChunkFirst)
      LOG(LS_INFO) << "send chunk " << k << " start: " << send.info.startOffset;
    WriteAnswerPart(server_, send, head_, bytes);
    phase_ = Phase::kSending;
  } else {
    const size_t sent = live_.SentOf(k);
    const HttpAnswerSend send = plan_->Later(k, bytes.size(), sent);
    if (sent > 0) {
      LOG(LS_INFO) << "Send left data of chunk " << k << ", size "
                   << bytes.size() - send.chunk_from;
      live_.Clear();
    }
    WriteAnswerPart(server_, send, head_, bytes);
  }
  LOG(LS_VERBOSE) << "send chunk " << k << " of " << chunk_count_ << "...";
  ++current_chunk_;
  unstored_.DropBefore(current_chunk_);
  if (k == last)
    phase_ = Phase::kFinished;
  return true;
}

// An MP4 seek's head goes out as soon as it is made, while its first chunk
// is still on its way: the player reads the movie's index meanwhile, and a
// cold seek answers once the head is in rather than a round trip later.
void CHttpSession::SendHeadEarly() {
  if (head_sent_ || seek_ != HttpSeek::kMp4 || phase_ != Phase::kPlanned)
    return;
  const HttpAnswerSend send = plan_->HeadFirst();
  if (send.head_to <= send.head_from)
    return;
  WriteAnswerPart(server_, send, head_, {});
  head_sent_ = true;
}

bool CHttpSession::SendLive(ChunkIndex k) {
  // Bytes still arriving from the origin go out as they come: a cold play
  // answers once the meta and the first bytes are in, not a whole chunk
  // later (on a fresh connection a chunk takes several round trips). A later
  // chunk that the CRC list covers waits until it is whole and checked; the
  // answer's first chunk goes out all the same, and if it fails its check
  // the connection is closed (AbandonAnswer).
  const bool first = phase_ == Phase::kPlanned;
  if (!first && phase_ != Phase::kSending)
    return false;
  // A seek answer starts with its rewritten head, written on its own path.
  if (first && seek_ != HttpSeek::kNone)
    return false;
  if (live_.index() != k)
    CatchUpLive(k);
  const bool checked = crc_list_.Covers(k);
  const auto answer_from = static_cast<uint32_t>(plan_->src_start() % kHttpChunkSize);
  if (!live_.MaySend(k, first, checked, answer_from))
    return false;
  HttpAnswerSend send;
  if (first) {
    send = plan_->First(live_.expected());
    send.chunk_to = std::min<size_t>(send.chunk_to, live_.filled());
    send.chunk_from = std::min(send.chunk_from, send.chunk_to);
    phase_ = Phase::kSending;
    LOG(LS_INFO) << "Send first data of chunk " << k << " while it arrives, " << live_.filled()
                 << " of " << live_.expected() << " bytes in";
  } else {
    send = plan_->Later(k, live_.filled(), live_.sent());
    LOG(LS_VERBOSE) << "Send immediate data of chunk " << k << ", size "
                    << send.chunk_to - send.chunk_from;
  }
  WriteAnswerPart(server_, send, head_, live_.bytes());
  if (live_.MarkSent(checked))
    ++current_chunk_;
  return true;
}

void CHttpSession::CatchUpLive(ChunkIndex k) {
  const CHttpClient* client = deps_.clients->IsPending({file_id_, k});
  if (client == nullptr)
    return;
  const std::span<const uint8_t> body = client->live_body();
  if (!body.empty())
    TakeLive(k, body, client->promised_length());
}

void CHttpSession::OnChunkFailed(ChunkIndex index) {
  if (phase_ != Phase::kSending || live_.SentOf(index) == 0 || current_chunk_ != index)
    return;
  // A good copy came another way (a partner, the cache): the answer goes on.
  if ((file_ != nullptr && file_->IsHeld(index)) || unstored_.Has(index))
    return;
  AbandonAnswer(index, "its fetch from the web server failed");
}

void CHttpSession::AbandonAnswer(ChunkIndex k, const char* why) {
  LOG(LS_WARNING) << "chunk " << k << " was partly sent and " << why
                  << "; closing the player's connection";
  live_.Clear();
  phase_ = Phase::kFinished;
  // What was written goes out first; OnTimer closes once it has.
  if (server_->output_size() == 0)
    Close();
}

bool CHttpSession::CheckCrc(ChunkIndex k, std::span<const uint8_t> bytes) {
  if (crc_list_.Matches(k, bytes))
    return true;
  deps_.cache->DeleteChunk({file_id_, k});
  if (file_ != nullptr)
    file_->MarkAbsent(k);
  scan_chunk_ = k;
  LOG(LS_WARNING) << "check crc32 failed! chunk: " << k;
  if (stats_ != nullptr)
    stats_->OnChunkRejected(file_id_, ChunkRejection::kCrc);
  return false;
}

std::optional<std::span<const uint8_t>> CHttpSession::ChunkBytes(ChunkIndex c) {
  // A meta the cache could not store is the newest the origin gave.
  if (c == kMetaChunk && !unstored_meta_.empty())
    return std::span<const uint8_t>(unstored_meta_);
  if (file_ != nullptr && file_->IsHeld(c)) {
    if (std::optional<Chunk> chunk = deps_.cache->GetChunk({file_id_, c}))
      return chunk->bytes();
  }
  return unstored_.Find(c);
}

bool CHttpSession::SkipFetch(ChunkIndex c) const {
  if (unstored_.Has(c))
    return true;
  return passing_through_ && c >= current_chunk_ + UnstoredChunks::kMaxChunks;
}

// ---- chunks the cache could not store ---------------------------------------

void CHttpSession::OnChunkUnstored(const Chunk& chunk) {
  const ChunkIndex index = chunk.key.index;
  if (file_ == nullptr || chunk.key.file != file_id_)
    return;
  if (index == kMetaChunk) {
    unstored_meta_.assign(chunk.data, chunk.data + chunk.length);
    OnMetaReady();
    return;
  }
  passing_through_ = true;
  // A seek's head chunks lie before the play position: they are wanted too.
  const bool head =
      (flv_ != nullptr && !flv_->parsed() && index == 1) || (mp4_ != nullptr && !mp4_->IsReady());
  const ChunkIndex play = head ? std::min(index, current_chunk_) : current_chunk_;
  if (!unstored_.Keep(index, chunk.bytes(), play))
    return;
  fetch_.Forget(index); // held in memory: its fetch slot is free again
  Pump();
  FetchAhead();
}

// ---- origin events ---------------------------------------------------------

void CHttpSession::SetCrcList(std::span<const uint8_t> bytes) {
  const size_t count = crc_list_.Receive(bytes);
  LOG(LS_INFO) << "Crc32 values has gotten，the number is " << count;
  if (state_ == kStreaming) {
    ApplyCrcList();
    PublishCheck();
  }
}

void CHttpSession::ApplyCrcList() {
  if (file_ == nullptr || file_size_ == 0)
    return;
  // A side file of another length is dropped; another session of the file
  // may have fetched a fitting one already.
  const std::optional<size_t> refused = crc_list_.Apply(file_size_, chunk_count_, file_->check());
  if (refused) {
    LOG(LS_WARNING) << "CRC side file ignored: " << *refused << " values for " << chunk_count_
                    << " chunks";
  }
}

void CHttpSession::OnOriginSize(uint64_t size) {
  // The file changed on the origin: nothing cached of it is still good.
  if (file_size_ != 0 && size != file_size_ && file_ != nullptr)
    file_->ResetChunks();
}

void CHttpSession::OnLiveData(ChunkIndex index, std::span<const uint8_t> body, uint64_t promised) {
  // New bytes go on now, not at the next tick.
  if (TakeLive(index, body, promised))
    Pump();
}

bool CHttpSession::TakeLive(ChunkIndex index, std::span<const uint8_t> body, uint64_t promised) {
  if (index != current_chunk_ && current_chunk_ != 0)
    return false;
  // A new chunk's length comes from the meta, which may have come just now.
  if (!live_.Holds(index) && file_size_ == 0)
    ReadMeta();
  return live_.Take(index, body, promised, file_size_, chunk_count_);
}

void CHttpSession::OnRedirect(const std::string& location) {
  if (request_ == nullptr)
    return;
  const std::optional<RedirectLocation> target = RedirectLocation::Parse(location);
  if (!target) {
    LOG(LS_WARNING) << "redirect to \"" << location << "\" not followed";
    return;
  }
  // A listed origin must not carry the engine to a site the operator left
  // off the list.
  if (!deps_.settings->SiteAllowed(target->host)) {
    LOG(LS_WARNING) << "redirect to site \"" << target->host << "\" refused (TARSEL_SITES)";
    return; // the meta wait then ends with the 404 page
  }
  if (redirect_count_ >= kMaxRedirects) {
    LOG(LS_WARNING) << "too many redirects, not following " << location;
    return; // the meta wait then ends with the 404 page
  }
  const std::string& host = target->host;
  const uint16_t port = target->port;
  if (!request_->set_path(target->path) ||
      !request_->SetHeader(HttpHeaderName(kHttpHost), target->host_port))
    return;
  ++redirect_count_;
  LOG(LS_INFO) << "web server redirects to " << location;
  std::vector<uint32_t> ips;
  if (CChannelURL::TakeDotted(host, &ips)) {
    redirect_ = SocketAddress(ips.front(), port);
  } else {
    redirect_.reset();
    redirect_host_ = host;
    redirect_port_ = port;
    LookUp(host);
  }
  if (state_ == kWaitMeta) {
    state_ = kNeedMeta;
    RequestMeta();
  }
}

void CHttpSession::OnOrigin404() {
  if (!redirect_ || redirect_count_ > kMaxRedirects || request_ == nullptr)
    return;
  redirect_.reset();
  redirect_host_.clear();
  state_ = kNeedMeta;
  request_->set_path(UrlEncode(RootedPath(channel_.path())));
  request_->SetHeader(HttpHeaderName(kHttpHost), channel_.GetHostPort("http"));
  RequestMeta();
}

} // namespace vod
