/*
 * Serves one player's RTSP playback from the chunk cache. OnRequest dispatches each request the
 * CRtspServer signals to a handler that answers it and moves player_state_. DESCRIBE runs
 * CheckUrl, which decodes the URL, derives the file id, opens the cache file and starts the origin
 * lookup; its answer waits in pending_describe_ until the meta chunk gives the SDP. OnTimer moves
 * fetch_state_ from connect, through waiting for the meta chunk, to streaming, asking the source
 * manager for seconds within kFetchAheadSeconds of window_base_, while PickChunkForPartner offers
 * wanted seconds to partners. Pump sends the current second when it is held, paced by
 * seconds_sent_ against the time since PLAY, and sends one end of stream after the last second.
 */
#include "engine/core/rtsp/rtspsession.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/channelurl/asyncnamelookup.h"
#include "engine/core/channelurl/channelurltable.h"
#include "engine/core/channelurl/urlcoding.h"
#include "engine/core/p2p/overlaymgr.h"
#include "engine/core/p2p/partnerlink.h"
#include "engine/core/p2p/partnerrecord.h"
#include "engine/core/p2p/schedulesrv.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/core/rtsp/peerclientmgr.h"
#include "engine/core/rtsp/rtspmsg.h"
#include "engine/core/rtsp/rtspplayplan.h"
#include "engine/core/rtsp/rtspserver.h"
#include "engine/core/rtsp/rtspsrvmgr.h"
#include "engine/platform/ticks.h"
#include "engine/wire/msgbuilders.h"

namespace vod {

CRtspSession::CRtspSession(CRtspServer* server, const RtspSessionDeps& deps)
    : server_(server), deps_(deps), opened_tick_(Time()),
      rand_state_(static_cast<unsigned>(std::time(nullptr))) {
  server_->SignalRequest.Connect(this, &CRtspSession::OnRequest);
}

CRtspSession::~CRtspSession() {
  server_->SignalRequest.Disconnect(this);
  if (file_ != nullptr)
    file_->RemoveWatcher(this);
  // AddSession happens in CheckUrl only once the file is open, so removal is tied to file_ as
  // well.
  if (deps_.overlay != nullptr && file_ != nullptr)
    deps_.overlay->RemoveSession(this);
  if (deps_.sources != nullptr)
    deps_.sources->DetachSession(this);
}

std::unique_ptr<CSession> CRtspSession::Create(CConnection* connection,
                                               const RtspSessionDeps& deps) {
  auto* server = dynamic_cast<CRtspServer*>(connection);
  // Also null without a cache: every file operation goes through it.
  if (server == nullptr || deps.cache == nullptr)
    return nullptr;
  return std::make_unique<CRtspSession>(server, deps);
}

FileId CRtspSession::ComputeFileId(const std::string& url) {
  md5_ctx ctx;
  md5_init(&ctx);
  // The exact bytes of the URL are hashed, so URLs that differ in any character, such as case or a
  // trailing slash, name different files.
  md5_update(&ctx, url.size(), reinterpret_cast<const uint8_t*>(url.data()));
  FileId id;
  md5_digest(&ctx, id.bytes.size(), id.bytes.data());
  return id;
}

void CRtspSession::Close() {
  // Removal of the connection is deferred, so timers may still reach this session; closing_ makes
  // CloseIfIdle report true at once and OnTimer then does nothing.
  closing_ = true;
  server_->manager()->RemoveClient(server_->client_id());
  LOG(LS_INFO) << "Close server " << server_->client_id();
}

std::string CRtspSession::SourceUserName() const {
  return "rtsp session " + std::to_string(id()) + " (client " +
         std::to_string(server_->client_id()) + ")";
}

// ---- requests ----------------------------------------------------------------

CRtspResponse CRtspSession::Answer(const CRtspRequest& request, int32_t code) const {
  CRtspResponse response;
  response.SetStatus(code);
  // The player matches answers to requests by CSeq.
  response.SetHeader("CSeq", request.GetHeader("CSeq"));
  return response;
}

void CRtspSession::OnRequest(CRtspRequest* request) {
  VOD_DCHECK_RUN_ON(&checker_);
  request_seen_ = true;
  // Any request, even one of a method that gets no answer, counts as activity for CloseIfIdle.
  last_request_tick_ = Time();
  switch (request->method()) {
  case kRtspDescribe:
    OnDescribe(*request);
    break;
  case kRtspGetParameter:
    OnGetParameter(*request);
    break;
  case kRtspOptions:
    OnOptions(*request);
    break;
  case kRtspPause:
    OnPause(*request);
    break;
  case kRtspPlay:
    OnPlay(*request);
    break;
  case kRtspSetup:
    OnSetup(*request);
    break;
  case kRtspSetParameter:
    OnSetParameter(*request);
    break;
  case kRtspTeardown:
    OnTeardown(*request);
    break;
  default:
    break; // ANNOUNCE, RECORD, REDIRECT and unknown methods get no answer
  }
}

void CRtspSession::OnOptions(const CRtspRequest& request) {
  CRtspResponse response = Answer(request, 200);
  response.SetHeader("Session", kSessionId);
  response.SetHeader("Date", FormatRtspDate(std::time(nullptr)));
  response.SetHeader("Server", kServerName);
  response.SetHeader("Public", kPublic);
  // The Real challenge tells a player it talks to a Real server. A player of
  // a Windows Media file that takes us for one plays the file again from the
  // start whenever it changes its stream subscription, so it is not told.
  const bool windows_media = url_valid_ ? !real_mode_ : UriNamesWindowsMedia(request.GetUri());
  if (!windows_media)
    response.SetHeader("RealChallenge1", kRealChallenge1);
  server_->SendResponse(response);
  // Players also send OPTIONS to keep the session alive: only a new session
  // changes state, or a keep-alive would stop a playing stream.
  if (player_state_ == kNew)
    player_state_ = kOptions;
}

void CRtspSession::OnDescribe(const CRtspRequest& request) {
  if (!CheckUrl(request.GetUri())) {
    LOG(LS_ERROR) << "Check url information failed!";
    return;
  }
  // Built now but sent by SendDescribeAnswer, which Pump calls while player_state_ is kDescribing
  // and the meta chunk is held.
  pending_describe_ = std::make_unique<CRtspResponse>(Answer(request, 200));
  pending_describe_->SetHeader("Session", kSessionId);
  pending_describe_->SetHeader("Date", FormatRtspDate(std::time(nullptr)));
  pending_describe_->SetHeader("Content-base", request.GetUri() + "/");
  pending_describe_->SetHeader("Content-type", "application/sdp");
  player_state_ = kDescribing;
  url_valid_ = true;
  // CheckUrl has just returned true, so file_ is set. A cached meta chunk lets OnMetaReady answer
  // at once; otherwise kConnect makes the next OnTimer connect the source.
  if (file_->IsHeld(kMetaChunk))
    OnMetaReady();
  else
    fetch_state_ = kConnect;
}

void CRtspSession::OnSetup(const CRtspRequest& request) {
  const std::string& uri = request.GetUri();
  if (!url_valid_) {
    // SETUP before a successful DESCRIBE is refused with 454.
    CRtspResponse response = Answer(request, 454);
    response.SetHeader("Date", FormatRtspDate(std::time(nullptr)));
    response.SetHeader("Session", kSessionId);
    server_->SendResponse(response);
    return;
  }
  const char last = uri.empty() ? '0' : uri.back();
  // In real mode, a URI ending in a digit, such as ".../streamid=1", gives stream 1; otherwise the
  // stream is numbered by setup_counter_, the count of earlier SETUPs (0, 1, ...). An empty URI
  // counts as ending in '0'.
  const uint16_t number = real_mode_ && std::isdigit(static_cast<unsigned char>(last))
                              ? static_cast<uint16_t>(last - '0')
                              : setup_counter_;
  // A repeated SETUP for the same number replaces the stream and restarts its sequence at 0.
  streams_[number] = Stream{number, uri, 0};
  CRtspResponse response = Answer(request, 200);
  response.SetHeader("Date", FormatRtspDate(std::time(nullptr)));
  response.SetHeader("Session", kSessionId);
  if (real_mode_ && first_setup_) {
    response.SetHeader("RealChallenge3", kRealChallenge3);
    first_setup_ = false;
  }
  // The interleaved channel is the URI's last character as it stands, for example "interleaved=1".
  // In non-real mode it is replaced whenever WindowsMediaTransport returns text.
  response.SetHeader("Transport", std::string("x-real-rdt/tcp;interleaved=") + last);
  if (!real_mode_) {
    // OnTeardown closes the session only after this count is brought back to zero.
    ++wm_stream_count_;
    const std::string transport =
        WindowsMediaTransport(LastPathSegment(uri), request.GetHeader("Transport"));
    if (!transport.empty())
      response.SetHeader("Transport", transport);
  }
  server_->SendResponse(response);
  ++setup_counter_;
  // In non-real mode, a SETUP during play leaves kPlaying as it is.
  if (real_mode_ || player_state_ != kPlaying)
    player_state_ = kSetUp;
}

void CRtspSession::OnPlay(const CRtspRequest& request) {
  // Seconds can be sent only once the stream is described and set up.
  if (!url_valid_ || !meta_ || streams_.empty()) {
    server_->SendResponse(Answer(request, 455));
    return;
  }
  // Example: with 100 chunks, a Range of 30 to 200 gives start 30 and end_second_ 100. A start of
  // 101 gets 457, while a start of exactly 100 is accepted.
  const uint32_t count = chunk_count();
  uint32_t start = current_second_;
  end_second_ = count;
  const bool has_range = request.HasHeader("Range");
  if (has_range) {
    const std::optional<RtspRange> range = ParseRtspRange(request.GetHeader("Range"));
    if (!range || range->start > count) {
      server_->SendResponse(Answer(request, 457));
      return;
    }
    start = range->start;
    end_second_ = std::min(range->end.value_or(count), count);
  }
  // A PLAY without a Range after a PAUSE goes on where the pause stopped: it
  // must not send seconds the player has had already.
  const bool resume = !has_range && played_;
  if (!resume) {
    uint32_t moved = 0;
    // PlayStartSecond may move the start; moved reports by how much. Resetting next_fetch_,
    // window_base_ and end_sent_ restarts fetching and lets a new end of stream go out.
    current_second_ = PlayStartSecond(real_mode_, start, *meta_, count, &moved);
    if (moved != 0)
      LOG(LS_INFO) << "CRtspSession::OnPlay"
                   << ": "
                   << "CurSecond = " << current_second_ << " d = " << moved;
    next_fetch_ = current_second_;
    window_base_ = current_second_;
    end_sent_ = false;
  }
  CRtspResponse response = Answer(request, 200);
  std::string info;
  for (const auto& [number, stream] : streams_) {
    if (!info.empty())
      info += ",";
    info += "url=" + stream.url + ";seq=" + std::to_string(stream.sequence) + ";rtptime=0";
  }
  response.SetHeader("RTP-Info", info);
  server_->SendResponse(response);
  player_state_ = kPlaying;
  played_ = true;
  // Each PLAY restarts the pacing budget that Pump checks.
  seconds_sent_ = 0;
  play_tick_ = Time();
  // Fetching begins at the first second at or after next_fetch_ that is not held.
  AdvanceFetchPastHeld();
  if (resume)
    return Pump();
  // A start inside the preroll plays from second 0: its header packets go
  // whole, as for a start at 0.
  if (current_second_ != 0) {
    // SendPackets then drops the start second's packets until its first keyframe.
    keyframe_first_ = true;
    Pump();
    return;
  }
  // At second 0 the meta chunk's header packets go out here and current_second_ moves to 1 without
  // a Pump; later seconds follow on the next Pump.
  if (meta_->has_header) {
    SecondChunk header = meta_->header;
    SendPackets(&header);
    ++current_second_;
  }
}

void CRtspSession::OnPause(const CRtspRequest& request) {
  server_->SendResponse(Answer(request, 200));
  // Pump sends nothing while not kPlaying; current_second_ is kept, so a PLAY without a Range
  // resumes there.
  player_state_ = kAnswered;
}

void CRtspSession::OnGetParameter(const CRtspRequest& request) {
  CRtspResponse response = Answer(request, 200);
  response.SetHeader("Session", kSessionId);
  server_->SendResponse(response);
}

void CRtspSession::OnSetParameter(const CRtspRequest& request) {
  // A SET_PARAMETER carrying Ping gets 451 and any other gets 200; the player's Session header is
  // echoed when present.
  CRtspResponse response = Answer(request, request.HasHeader("Ping") ? 451 : 200);
  if (request.HasHeader("Session"))
    response.SetHeader("Session", request.GetHeader("Session"));
  response.SetHeader("Date", FormatRtspDate(std::time(nullptr)));
  server_->SendResponse(response);
}

void CRtspSession::OnTeardown(const CRtspRequest& request) {
  server_->SendResponse(Answer(request, 200));
  const std::string segment(LastPathSegment(request.GetUri()));
  // Example in non-real mode: after two SETUPs, TEARDOWN of ".../audio" leaves one stream and the
  // session open; TEARDOWN of ".../video" brings the count to 0 and closes it. In real mode, any
  // TEARDOWN closes.
  const bool single = segment == "rtx" || segment == "audio" || segment == "video" ||
                      segment.rfind("stream=", 0) == 0;
  if (!real_mode_ && single) {
    --wm_stream_count_;
    LOG(LS_INFO) << segment << " tear down!";
    if (wm_stream_count_ > 0)
      return;
    LOG(LS_INFO) << "The session tear down!";
  }
  Close();
}

// ---- the file ------------------------------------------------------------------

bool CRtspSession::CheckUrl(const std::string& uri) {
  // Only the first call does the work; later DESCRIBEs get its outcome, which is true only when
  // the file was opened.
  if (url_checked_)
    return file_ != nullptr;
  url_checked_ = true;
  if (uri.size() < 7) {
    LOG(LS_ERROR) << "URL格式不正确 !";
    return false;
  }
  // The first seven characters are skipped, so a shorter URI fails. The channel text starts after
  // the first '=' of the decoded rest.
  const std::string decoded = UrlDecode(std::string_view(uri).substr(7));
  const size_t eq = decoded.find('=');
  if (eq == std::string::npos) {
    LOG(LS_ERROR) << "URL中没有参数!";
    return false;
  }
  // Names are looked up off this thread (LookUpOrigin): the engine's loop
  // serves every player and partner.
  if (!channel_.Parse(std::string_view(decoded).substr(eq + 1), /*lookup=*/false)) {
    LOG(LS_ERROR) << "解析URL失败!";
    return false;
  }
  const size_t dot = channel_.path().rfind('.');
  if (dot == std::string::npos) {
    LOG(LS_ERROR) << "未找到文件后缀 !";
    return false;
  }
  real_mode_ = !IsWindowsMediaExtension(channel_.path().substr(dot + 1));
  // StartFile gets the text after the last '='; with only one '=' this is the same text Parse saw.
  const size_t last_eq = decoded.rfind('=');
  if (!StartFile(decoded.substr(last_eq + 1))) {
    LOG(LS_ERROR) << "StartPlayVOD error !";
    return false;
  }
  file_ = deps_.cache->OpenFile(file_id_, channel_.path(),
                                static_cast<uint32_t>(channel_.channel_id()));
  if (file_ == nullptr) {
    LOG(LS_ERROR) << "Get BM failed!";
    // When the cache cannot open the file, the connection is closed.
    Close();
    return false;
  }
  channel_parsed_ = true;
  LookUpOrigin();
  file_->AddWatcher(this);
  if (deps_.overlay != nullptr)
    deps_.overlay->AddSession(this);
  fetch_state_ = file_->IsHeld(kMetaChunk) ? kStreaming : kConnect;
  return true;
}

bool CRtspSession::StartFile(const std::string& channel_text) {
  const std::string url = channel_.GetUrl("rtsp");
  const size_t scheme_end = url.find("://");
  content_url_ = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
  file_id_ = ComputeFileId(url);
  LOG(LS_INFO) << "##################FILEID: " << file_id_.ToHex() << " URL: " << url;
  if (deps_.urls != nullptr)
    deps_.urls->Update(file_id_, channel_text, /*lookup=*/false);
  // In schedule mode the schedule server is asked for the channel; otherwise the tracker's address
  // is set from the URL.
  if (channel_.schedule_mode()) {
    if (deps_.schedule != nullptr)
      deps_.schedule->Request(SocketAddress(channel_.GetP2PHost(), channel_.p2p_port()),
                              static_cast<uint32_t>(channel_.channel_id()));
  } else if (deps_.tracker != nullptr) {
    deps_.tracker->SetTrackerAddress(channel_.GetP2PHost(), channel_.p2p_port(),
                                     /*save=*/true);
    // With an overlay, it asks the tracker for peers of the file when the
    // session joins it (and again while the file has no partners).
    if (deps_.overlay == nullptr && deps_.app != nullptr) {
      CVodApp* app = deps_.app;
      PacketPtr packet = BuildTrkPeerRequest(file_id_, app->peer_id_bytes(), app->own_address());
      if (packet != nullptr)
        deps_.tracker->SendToTracker(packet.get());
    }
  }
  return true;
}

void CRtspSession::LookUpOrigin() {
  // A lookup is needed only outside schedule mode, when the URL gave no origin addresses and no
  // answer has been taken yet.
  if (channel_.schedule_mode() || !channel_.origin_ips().empty() || origin_lookup_done_)
    return;
  if (lookup_ == nullptr) {
    lookup_ = std::make_unique<CAsyncNameLookup>(
        Thread::Current(),
        [this](const std::string& host, const std::vector<uint32_t>& ips) {
          OnNameAnswer(host, ips);
        },
        CChannelURL::BlockingLookup());
  }
  // A lookup already running for the host is left alone. When Start fails, an empty answer marks
  // the lookup done, so it is not retried.
  if (!lookup_->IsRunning(channel_.origin_host()) && !lookup_->Start(channel_.origin_host()))
    OnNameAnswer(channel_.origin_host(), {});
}

void CRtspSession::OnNameAnswer(const std::string& host, const std::vector<uint32_t>& found) {
  VOD_DCHECK_RUN_ON(&checker_);
  // Answers for another host, or after the first answer, are ignored.
  if (host != channel_.origin_host() || origin_lookup_done_)
    return;
  origin_lookup_done_ = true;
  std::vector<uint32_t> ips;
  CChannelURL::TakeAnswer(host, found, &ips, deps_.app);
  if (ips.empty())
    LOG(LS_WARNING) << "stream source " << host << " does not resolve";
  // The next timer tick connects the source.
  channel_.SetOriginIps(std::move(ips));
}

bool CRtspSession::ReadMeta() {
  // The meta chunk is parsed once and kept.
  if (meta_)
    return true;
  std::optional<Chunk> chunk = deps_.cache->GetChunk({file_id_, kMetaChunk});
  if (!chunk)
    return false;
  StreamMeta meta;
  std::string error;
  if (!ParseMetaChunk(chunk->bytes(), &meta, &error)) {
    LOG(LS_WARNING) << "meta chunk of " << file_id_.ToHex() << " is damaged (" << error
                    << "), fetching it again";
    // kConnect makes the next OnTimer fetch the meta chunk again.
    fetch_state_ = kConnect;
    deps_.cache->DeleteChunk({file_id_, kMetaChunk}); // may close this session
    return false;
  }
  meta_ = std::move(meta);
  // Partner seconds of this file are checked before they are stored.
  ChunkCheck check;
  check.stream = true;
  // PickChunkForPartner requires this check, so partners are asked for seconds only after the meta
  // chunk has parsed.
  file_->SetCheck(std::move(check));
  return true;
}

uint32_t CRtspSession::chunk_count() const {
  return file_ != nullptr ? file_->chunk_count() : 0;
}

bool CRtspSession::IsHeld(uint32_t second) const {
  return file_ != nullptr && file_->IsHeld(second);
}

bool CRtspSession::IsWanted(uint32_t second) const {
  return file_ != nullptr && file_->NeedsFetching(second);
}

void CRtspSession::AdvanceFetchPastHeld() {
  // Before PLAY end_second_ is 0, so the file's chunk count bounds the scan.
  const uint32_t end = std::max(end_second_, chunk_count());
  while (next_fetch_ < end && IsHeld(next_fetch_))
    ++next_fetch_;
}

void CRtspSession::OnMetaReady() {
  VOD_DCHECK_RUN_ON(&checker_);
  if (file_ == nullptr)
    return;
  fetch_state_ = kStreaming;
  // Chunk 0 is the meta chunk, now held, so fetching starts at second 1 at the earliest.
  if (next_fetch_ == 0)
    next_fetch_ = 1;
  // The source client is driven by the 20 ms timer and its own replies; a
  // call into it from inside its reply would re-enter it.
  Pump();
}

void CRtspSession::OnChunkArrived(int /*code*/) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (file_ == nullptr)
    return;
  // The scan restarts at the play position, so seconds pulled back by MarkAbsent or deletion are
  // found again.
  next_fetch_ = current_second_;
  const uint32_t end = end_second_ != 0 ? end_second_ : chunk_count();
  while (next_fetch_ < end && IsHeld(next_fetch_))
    ++next_fetch_;
  Pump();
}

// ---- fetching ------------------------------------------------------------------

bool CRtspSession::CloseIfIdle() {
  if (closing_)
    return true;
  // With the defaults, a connection that sends nothing for 5000 ms is closed; after its first
  // request, 60000 ms of silence closes it.
  if (!request_seen_ && TimeSince(opened_tick_) >= deps_.first_request_ms) {
    LOG(LS_INFO) << "rtsp client " << server_->client_id() << " sent no request within "
                 << deps_.first_request_ms << " ms";
  } else if (request_seen_ && TimeSince(last_request_tick_) >= deps_.silence_ms) {
    LOG(LS_INFO) << "rtsp client " << server_->client_id() << " silent for " << deps_.silence_ms
                 << " ms";
  } else {
    return false;
  }
  Close();
  return true;
}

void CRtspSession::OnTimer() {
  VOD_DCHECK_RUN_ON(&checker_);
  if (CloseIfIdle())
    return;
  // Nothing is fetched before the URL is parsed, or once the window has moved past the last chunk.
  if (file_ == nullptr || !channel_parsed_ || window_base_ > chunk_count())
    return;
  switch (fetch_state_) {
  case kConnect:
    ConnectSource();
    // kConnect connects once and moves on; kWaitMeta connects again on each tick until the meta
    // chunk is held.
    fetch_state_ = kWaitMeta;
    break;
  case kWaitMeta:
    if (!file_->IsHeld(kMetaChunk)) {
      ConnectSource();
      break;
    }
    fetch_state_ = kStreaming;
    break;
  case kStreaming:
    // Example: with window_base_ 20, next_fetch_ 29 connects the source (29 < 30), while 30 does
    // not.
    if (next_fetch_ < window_base_ + kFetchAheadSeconds)
      ConnectSource();
    break;
  default:
    break;
  }
}

SocketAddress CRtspSession::ChooseSource() {
  // Without a schedule client or a cache server, this returns an empty address, which
  // ConnectSource skips.
  if (channel_.schedule_mode())
    return deps_.schedule != nullptr
               ? deps_.schedule
                     ->FirstCacheServer(SocketAddress(channel_.GetP2PHost(), channel_.p2p_port()),
                                        static_cast<uint32_t>(channel_.channel_id()))
                     .value_or(SocketAddress())
               : SocketAddress();
  // A random origin address is chosen once and kept until OnSourceFailed moves it on.
  if (source_address_.ip() == 0 && !channel_.origin_ips().empty()) {
    const size_t pick = static_cast<size_t>(rand_r(&rand_state_)) % channel_.origin_ips().size();
    source_address_ = SocketAddress(channel_.origin_ips()[pick], channel_.origin_port());
  }
  return source_address_;
}

std::string CRtspSession::SourcePath() const {
  if (channel_.schedule_mode())
    return content_url_;
  const size_t slash = content_url_.find('/');
  // Example: "host/a/b.rm" gives "/a/b.rm"; a URL without a path gives "/".
  return slash == std::string::npos ? std::string("/") : content_url_.substr(slash);
}

void CRtspSession::ConnectSource() {
  if (deps_.sources == nullptr)
    return;
  const SocketAddress source = ChooseSource();
  if (source.ip() == 0)
    return;
  deps_.sources->Connect(source, file_id_, SourcePath(), this);
}

void CRtspSession::OnSourceFailed() {
  VOD_DCHECK_RUN_ON(&checker_);
  const std::vector<uint32_t>& ips = channel_.origin_ips();
  if (channel_.schedule_mode() || ips.size() < 2)
    return;
  auto it = std::find(ips.begin(), ips.end(), source_address_.ip());
  // Rotates through the origin addresses: with [A, B, C] and C in use, A is next; an address not
  // in the list restarts at A. With fewer than two addresses, the current one is kept.
  const size_t next =
      it == ips.end() ? 0 : (static_cast<size_t>(it - ips.begin()) + 1) % ips.size();
  source_address_ = SocketAddress(ips[next], channel_.origin_port());
}

int CRtspSession::NextChunkForSource(uint32_t& index) {
  VOD_DCHECK_RUN_ON(&checker_);
  const uint32_t count = chunk_count();
  const uint64_t window_end = uint64_t{window_base_} + kFetchAheadSeconds;
  // The window runs from window_base_ up to, but not including, window_base_ + kFetchAheadSeconds.
  if (file_ == nullptr || next_fetch_ == count || next_fetch_ > window_end)
    return -1;
  for (uint32_t s = next_fetch_; s < window_end && s < count; ++s) {
    if (IsWanted(s)) {
      index = s;
      // Example: window_base_ 20, next_fetch_ 22, second 22 held and 23 wanted gives index 23 and
      // a return of 3; -1 means nothing to fetch.
      return static_cast<int>(s >= window_base_ ? s - window_base_ : 0);
    }
  }
  return -1;
}

ChunkPick CRtspSession::PickChunkForPartner(CPartnerLink* link) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (deps_.overlay == nullptr || file_ == nullptr || fetch_state_ != kStreaming || !meta_ ||
      !file_->check().stream)
    return ChunkPick{};
  const CPartnerRecord* partner = deps_.overlay->FindPartner(file_id_, link->id());
  if (partner == nullptr)
    return ChunkPick{};
  const uint32_t count = chunk_count();
  // The scan starts at second 1 or later so the meta chunk is never asked of partners. It covers
  // the rest of the file, not only the fetch window, and takes the first wanted second the
  // partner's bitmap holds.
  for (uint32_t s = std::max<uint32_t>(next_fetch_, 1); s < count; ++s) {
    if (IsWanted(s) && partner->bitmap.Get(s)) {
      const uint32_t offset = s >= window_base_ ? s - window_base_ : 0;
      // The offset is clamped to 0xFFFE to fit the 16-bit field.
      return ChunkPick{s, static_cast<uint16_t>(std::min<uint32_t>(offset, 0xFFFE))};
    }
  }
  return ChunkPick{};
}

// ---- sending ---------------------------------------------------------------------

void CRtspSession::Pump() {
  VOD_DCHECK_RUN_ON(&checker_);
  // While 2097152 bytes or more wait unsent, nothing more is queued.
  if (fetch_state_ == kIdle || file_ == nullptr || current_second_ > chunk_count() ||
      server_->output_size() >= kMaxPendingOutput)
    return;
  if (player_state_ == kDescribing) {
    SendDescribeAnswer();
    return;
  }
  if (player_state_ != kPlaying)
    return;
  // At most kSendAheadSeconds ahead of real time since PLAY.
  const uint32_t elapsed = static_cast<uint32_t>(std::max<int32_t>(0, TimeSince(play_tick_)));
  // Example: 3500 ms after PLAY, elapsed / 1000 is 3, so sending stops once seconds_sent_ exceeds
  // 43. Each Pump sends at most one second.
  if (seconds_sent_ > elapsed / 1000 + kSendAheadSeconds)
    return;
  if (IsHeld(current_second_)) {
    // On false, current_second_ stays put and a later Pump tries the same second again.
    if (SendCurrentSecond()) {
      ++current_second_;
      // The fetch window moves with what has been sent, or fetching would
      // stop ten seconds after the PLAY position.
      window_base_ = std::max(window_base_, current_second_);
    }
    return;
  }
  if (current_second_ == chunk_count()) {
    // The increment takes current_second_ past the chunk count, so later Pumps return at the first
    // check.
    ++current_second_;
    SendEndOfStream();
  }
}

void CRtspSession::SendDescribeAnswer() {
  // Pump has already checked that file_ is set.
  if (pending_describe_ == nullptr || !file_->IsHeld(kMetaChunk) || !ReadMeta())
    return;
  pending_describe_->SetHeader("Content-length", std::to_string(meta_->sdp.size()));
  pending_describe_->SetBody(meta_->sdp);
  server_->SendResponse(*pending_describe_);
  pending_describe_.reset();
  player_state_ = kAnswered;
}

bool CRtspSession::SendCurrentSecond() {
  const uint32_t second = current_second_;
  // Second 0 is the meta chunk: only its header packets go out, and it counts as sent even without
  // them.
  if (second == kMetaChunk) {
    if (meta_ && meta_->has_header) {
      SecondChunk header = meta_->header;
      SendPackets(&header);
    }
    return true;
  }
  std::optional<Chunk> chunk = deps_.cache->GetChunk({file_id_, second});
  if (!chunk) {
    // A second the file believed held is marked absent, and next_fetch_ is pulled back so it is
    // fetched again.
    file_->MarkAbsent(second);
    next_fetch_ = std::min(next_fetch_, second);
    LOG(LS_WARNING) << "cachemagr lossing chunk:" << second;
    return false;
  }
  LOG(LS_INFO) << "sendtimeslot:" << second;
  SecondChunk packets;
  std::string error;
  // A chunk that parses but carries another second's index is treated as damaged.
  if (!ParseSecondChunk(chunk->bytes(), &packets, &error) || packets.index != second) {
    // Never sent: it is fetched again and sent once a sound copy is here.
    next_fetch_ = std::min(next_fetch_, second);
    deps_.cache->DeleteChunk({file_id_, second});
    LOG(LS_WARNING) << "cachemagr chunk " << second << " data has an error"
                    << (error.empty() ? std::string(" (wrong second)") : " (" + error + ")");
    return false;
  }
  SendPackets(&packets);
  return true;
}

void CRtspSession::SendPackets(SecondChunk* second) {
  // Counts toward pacing even when keyframe_first_ drops packets.
  ++seconds_sent_;
  std::vector<CDataPacket>& packets = second->packets;
  // last_media ends as the index of the last non-control packet, or packets.size() when there is
  // none.
  size_t last_media = packets.size();
  for (size_t i = 0; i < packets.size(); ++i)
    last_media = packets[i].is_control() ? last_media : i;
  for (size_t i = 0; i < packets.size(); ++i) {
    CDataPacket& packet = packets[i];
    if (packet.is_control()) {
      // The source's own control frames (the BYE that ends each stream) go
      // as they are: they take no number from the stream.
      server_->SendBytes(packet.frame());
      continue;
    }
    if (keyframe_first_) {
      // A player that starts in the middle needs a keyframe first; a second
      // without one gives only its last packet.
      const bool last = i == last_media;
      if (!packet.keyframe() && !last)
        continue;
      if (packet.keyframe())
        keyframe_first_ = false;
    }
    uint16_t sequence = 0;
    auto it = streams_.find(packet.stream_number());
    if (it != streams_.end()) {
      // Packets of a stream that was never set up go out with sequence 0 and advance no counter.
      if (real_mode_)
        it->second.sequence = RealSequence(it->second.sequence);
      sequence = it->second.sequence++;
    }
    packet.SetSequence(sequence);
    server_->SendBytes(packet.frame());
  }
  // Only the start second is filtered. Example: a start second without a keyframe sends only its
  // last media packet, and the next second is sent whole.
  keyframe_first_ = false;
}

void CRtspSession::SendEndOfStream() {
  // end_sent_ is reset only by a PLAY that does not resume, so at most one end of stream goes out
  // per such PLAY.
  if (end_sent_)
    return;
  end_sent_ = true;
  if (real_mode_) {
    // In real mode, each stream gets an end packet carrying its next sequence number.
    for (const auto& [number, stream] : streams_)
      server_->SendBytes(RdtEndPacket(number, stream.sequence));
    return;
  }
  CRtspRequest notice;
  notice.set_method(kRtspSetParameter);
  notice.SetUri(content_url_);
  notice.SetHeader("Content-type", "application/x-wms-extension-cmd");
  notice.SetHeader("X-Notice", "2101 \"End-of-Stream Reached\"");
  std::string info;
  for (const auto& [number, stream] : streams_) {
    if (!info.empty())
      info += ",";
    info += "url=" + stream.url + ";seq=" + std::to_string(stream.sequence);
  }
  notice.SetHeader("RTP-Info", info);
  static constexpr std::string_view kBody = "Session: 2\r\nEOF: true\r\n";
  notice.SetHeader("Content-length", std::to_string(kBody.size()));
  // The server's own requests are numbered from 1, separately from the player's CSeq values.
  notice.SetHeader("CSeq", std::to_string(own_cseq_++));
  notice.SetHeader("Date", FormatRtspDate(std::time(nullptr)));
  notice.SetBody(kBody);
  server_->SendRequest(notice);
}

} // namespace vod
