#include "engine/core/http/httpclient.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/http/httpclientmgr.h"
#include "engine/core/http/httpsession.h"
#include "engine/core/http/httptables.h"
#include "engine/core/p2p/sessionmgr.h"
#include "engine/platform/ticks.h"
#include "engine/wire/chunk.h"

namespace vod {
namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {".swf", "application/x-shockwave-flash"},
    {".asf", "video/x-ms-asf"},
    {".wmv", "video/x-ms-wmv"},
    {".wma", "audio/x-ms-wma"},
    {".mp3", "audio/x-mpeg"},
    {".rm", "application/vnd.rn-realmedia"},
    {".rmvb", "application/vnd.rn-realmedia-vbr"},
};

// A decimal made of digits only that fits 64 bits; nothing otherwise.
bool ParseU64(std::string_view text, uint64_t* value) {
  if (text.empty())
    return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

CHttpClient::CHttpClient(const ChunkKey& key, uint32_t session_id, CHttpClientMgr* manager)
    : CConnection(manager->meter()), key_(key), session_id_(session_id), manager_(manager),
      parser_(this) {
  body_.reserve(4096);
}

CHttpClient::~CHttpClient() = default;

std::string CHttpClient::RangeFor(ChunkIndex index, uint64_t known_size) {
  const uint64_t start = uint64_t{index - 1} * kHttpChunkSize;
  const uint64_t last = start + kHttpChunkSize - 1;
  // A closed range unless this is the last chunk of a file known to end
  // before the chunk does: then open, so the origin sends what there is.
  if (known_size == 0 || known_size >= last)
    return "bytes=" + std::to_string(start) + "-" + std::to_string(last);
  return "bytes=" + std::to_string(start) + "-";
}

std::string CHttpClient::MimeTypeFor(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(path.substr(dot));
    for (char& c : ext)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const MimeEntry& entry : kMimeTypes) {
      if (ext == entry.extension)
        return std::string(entry.type);
    }
  }
  return "application/octet-stream";
}

std::vector<uint8_t> CHttpClient::BuildMetaChunk(uint64_t size, std::string_view content_type,
                                                 int64_t now_seconds) {
  const uint64_t count64 = size / kHttpChunkSize + (size % kHttpChunkSize != 0 ? 1 : 0) + 1;
  const uint32_t count = count64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(count64);
  std::vector<uint8_t> meta(16 + content_type.size() + 8);
  StoreBE32(meta.data(), count);
  StoreBE64(meta.data() + 4, size);
  StoreBE32(meta.data() + 12, static_cast<uint32_t>(content_type.size()));
  std::copy(content_type.begin(), content_type.end(), meta.begin() + 16);
  StoreBE64(meta.data() + 16 + content_type.size(), static_cast<uint64_t>(now_seconds));
  return meta;
}

uint64_t CHttpClient::ExpectedChunkLength(ChunkIndex index, uint64_t known_size,
                                          const std::string& content_range,
                                          int64_t content_length) {
  if (index == kMetaChunk || index == kCrcChunk)
    return 0;
  const uint64_t start = uint64_t{index - 1} * kHttpChunkSize;
  if (known_size != 0)
    return start < known_size ? std::min<uint64_t>(kHttpChunkSize, known_size - start) : 0;
  if (!content_range.empty()) {
    // "bytes FIRST-LAST/TOTAL": the answer must be for the chunk's bytes.
    uint64_t first = 0;
    uint64_t last = 0;
    const size_t dash = content_range.find('-');
    const size_t slash = content_range.find('/');
    if (content_range.compare(0, 6, "bytes ") != 0 || dash == std::string::npos ||
        slash == std::string::npos || slash < dash ||
        !ParseU64(std::string_view(content_range).substr(6, dash - 6), &first) ||
        !ParseU64(std::string_view(content_range).substr(dash + 1, slash - dash - 1), &last) ||
        first != start || last < first || last - first >= kHttpChunkSize)
      return 0;
    return last - first + 1;
  }
  if (content_length > 0 && index == 1)
    return std::min<uint64_t>(static_cast<uint64_t>(content_length), kHttpChunkSize);
  return 0;
}

uint64_t CHttpClient::PromisedChunkLength(ChunkIndex index, uint64_t known_size, int status,
                                          const std::string& content_range,
                                          int64_t content_length) {
  uint64_t length = 0;
  if (status == 206 && !content_range.empty())
    length = ExpectedChunkLength(index, 0, content_range, -1);
  else if (status == 200 && content_range.empty() && index == 1 && content_length > 0 &&
           static_cast<uint64_t>(content_length) <= kHttpChunkSize)
    length = static_cast<uint64_t>(content_length); // the whole file is chunk 1
  if (length == 0 || (content_length >= 0 && static_cast<uint64_t>(content_length) != length))
    return 0;
  if (known_size != 0 && ExpectedChunkLength(index, known_size, "", -1) != length)
    return 0;
  return length;
}

std::span<const uint8_t> CHttpClient::live_body() const {
  if (mode_ != kData || promised_ == 0 || ended_)
    return {};
  return body_;
}

bool CHttpClient::Start(const OriginRequest& request) {
  origin_ = request.origin;
  known_size_ = request.knownSize;
  BuildRequest(request);
  return Launch();
}

bool CHttpClient::StartAgain(const CHttpClient& failed) {
  origin_ = failed.origin_;
  known_size_ = failed.known_size_;
  request_ = failed.request_;
  mode_ = failed.mode_;
  LOG(LS_INFO) << "the web server closed a kept connection, asking again for chunk " << key_.index;
  return Launch();
}

bool CHttpClient::StartWarm(const SocketAddress& origin) {
  origin_ = origin;
  LOG(LS_INFO) << "opening a spare connection to the web server " << origin_.ToString();
  if (!Connect(origin_))
    return false;
  Park();
  spare_ = true;
  spare_tick_ = Time();
  return true;
}

void CHttpClient::Restart(const ChunkKey& key, uint32_t session_id, const OriginRequest& request) {
  key_ = key;
  session_id_ = session_id;
  known_size_ = request.knownSize;
  parser_.Reset();
  response_ = CHttpResponse();
  body_.clear();
  content_length_ = 0;
  promised_ = 0;
  headers_done_ = false;
  ended_ = false;
  idle_ = false;
  spare_ = false;
  reused_ = true;
  got_bytes_ = false;
  finish_pending_ = false;
  BuildRequest(request);
  Send(request_.ToWireText());
  in_flight_ = true;
}

void CHttpClient::Park() {
  idle_ = true;
  in_flight_ = false;
  mode_ = kFinished;
}

bool CHttpClient::Launch() {
  LOG(LS_INFO) << "connecting to the web server " << origin_.ToString();
  if (!Connect(origin_)) {
    LOG(LS_WARNING) << "cannot connect to the web server " << origin_.ToString();
    return false;
  }
  Send(request_.ToWireText());
  in_flight_ = true;
  return true;
}

void CHttpClient::BuildRequest(const OriginRequest& request) {
  request_ = *request.playerRequest;
  request_.RemoveHeader(HttpHeaderName(kHttpRange));
  request_.set_method(kHttpGet);
  // Chunks are byte ranges of the file itself, and the meta's size is the
  // file's: an encoded answer would give neither.
  request_.RemoveHeader("Accept-Encoding");
  switch (key_.index) {
  case kCrcChunk:
    request_.set_path(request_.path() + ".zqcrc");
    mode_ = kCrc;
    break;
  case kMetaChunk:
    mode_ = kMeta;
    break;
  default:
    request_.SetHeader(HttpHeaderName(kHttpRange), RangeFor(key_.index, request.knownSize));
    // Chunks go out one after another on a kept connection: the player's
    // own wish about its connection is not the origin's business.
    request_.set_version(kHttp11);
    request_.RemoveHeader(HttpHeaderName(kHttpConnection));
    request_.RemoveHeader("Keep-Alive");
    mode_ = kData;
    break;
  }
  LOG(LS_INFO) << request_.ToLogText() << "request chunk  " << key_.index << "  to source ";
}

void CHttpClient::Abandon() {
  ended_ = true;
  CloseQuietly();
}

void CHttpClient::CloseQuietly() {
  // A read the connection queued for itself would only find the socket closed.
  if (Thread* thread = Thread::Current())
    thread->Clear(this);
  Close();
}

void CHttpClient::OnConnected() {
  LOG(LS_INFO) << "connected to the web server at " << origin_.ToString();
}

void CHttpClient::OnData() {
  if (input().Length() > 0)
    got_bytes_ = true;
  if (idle_) {
    // Nothing was asked: whatever comes on an idle connection ends it.
    input().Clear();
    CloseQuietly();
    manager_->OnIdleClosed(this);
    return;
  }
  if (ended_ || parser_.complete()) {
    input().Clear();
    return;
  }
  try {
    const size_t used = parser_.Process(input().Data(), input().Length());
    input().Consume(used);
  } catch (...) {
    LOG(LS_ERROR) << "*************Read ERROR***************";
    End();
    return;
  }
  // Outside the parser's call: finishing may hand this connection on.
  if (finish_pending_)
    FinishData();
}

void CHttpClient::OnClose(int /*err*/) {
  if (idle_) {
    manager_->OnIdleClosed(this);
    return;
  }
  if (ended_)
    return;
  if (reused_ && !got_bytes_) {
    // The origin ended the kept connection as the request went out: ask
    // again on a new one.
    ended_ = true;
    CloseQuietly();
    manager_->Retry(this);
    return;
  }
  // A body that runs until the close is complete now; anything else is cut.
  if (!parser_.complete())
    parser_.ConnectionClosed();
  if (finish_pending_) {
    FinishData();
    return;
  }
  End();
}

bool CHttpClient::OnParseLeader(std::string_view line) {
  return response_.ParseLeader(line);
}

bool CHttpClient::OnParseHeader(std::string_view name, std::string_view value) {
  return response_.SetHeader(name, value, HeaderMode::kAuto);
}

bool CHttpClient::OnHeadersComplete() {
  headers_done_ = true;
  if (parser_.body_length() > 0)
    content_length_ = static_cast<uint64_t>(parser_.body_length());
  if (mode_ == kData) {
    promised_ = PromisedChunkLength(key_.index, known_size_, response_.status(),
                                    response_.GetHeader(HttpHeaderName(kHttpContentRange)),
                                    parser_.body_length());
  } else if (mode_ == kMeta) {
    // The meta needs the headers only; the body is never read.
    parser_.set_body_length(0);
    if (response_.status() < 300)
      FinishMeta();
  }
  return true;
}

bool CHttpClient::OnParseData(const char* data, size_t size) {
  if (ended_ || response_.status() >= 300)
    return true; // error pages are read and dropped
  const size_t limit = mode_ == kCrc ? kMaxCrcBody : kMaxChunkBody;
  if (body_.size() + size > limit) {
    LOG(LS_WARNING) << "web server sent more than " << limit << " bytes for chunk " << key_.index
                    << ", dropped";
    return false;
  }
  body_.insert(body_.end(), data, data + size);
  // Bytes of an answer that is not exactly the chunk never reach a player
  // early: an origin that ignores Range would send other bytes in its place.
  if (mode_ == kData && promised_ != 0) {
    if (CHttpSession* session = FindSession())
      session->OnLiveData(key_.index, body_, promised_);
  }
  return true;
}

void CHttpClient::OnParseComplete(bool error) {
  if (ended_)
    return;
  if (error) {
    LOG(LS_WARNING) << "bad answer from the web server for chunk " << key_.index << " (error "
                    << static_cast<int>(parser_.error()) << ")";
    End();
    return;
  }
  in_flight_ = false;
  if (response_.status() >= 300) {
    HandleErrorStatus();
    return;
  }
  if (mode_ == kCrc) {
    if (CHttpSession* session = FindSession())
      session->SetCrcList(body_);
    mode_ = kFinished;
  } else if (mode_ == kData) {
    finish_pending_ = true;
    return;
  }
  End();
}

void CHttpClient::FinishMeta() {
  LOG(LS_INFO) << " receive meta chuck  " << key_.index << "  from source ";
  std::string type = response_.GetHeader(HttpHeaderName(kHttpContentType));
  if (type.empty())
    type = MimeTypeFor(request_.path());
  const std::string length_text = response_.GetHeader(HttpHeaderName(kHttpContentLength));
  uint64_t size = 0;
  if (!length_text.empty() && ParseU64(length_text, &size)) {
    if (CHttpSession* session = FindSession()) {
      session->OnOriginSize(size);
      const std::vector<uint8_t> meta = BuildMetaChunk(size, type, std::time(nullptr));
      Chunk chunk;
      chunk.key = ChunkKey{key_.file, kMetaChunk};
      chunk.data = meta.data();
      chunk.length = static_cast<uint32_t>(meta.size());
      manager_->cache()->PushChunk(chunk, 0);
    }
  }
  mode_ = kFinished;
  in_flight_ = false;
  End();
}

bool CHttpClient::CanKeepConnection() {
  std::string connection = response_.GetHeader(HttpHeaderName(kHttpConnection));
  for (char& c : connection)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return response_.version() == kHttp11 && connection.find("close") == std::string::npos &&
         (parser_.body_length() >= 0 || parser_.chunked()) &&
         parser_.error() == CHttpParser::Error::kNone && GetState() == kConnected &&
         input().Length() == 0;
}

void CHttpClient::FinishData() {
  finish_pending_ = false;
  LOG(LS_INFO) << " receive chunk  " << key_.index << "  from source ";
  // Only a whole chunk is stored: an answer that ended early (a close with
  // no length to tell) would stand for the chunk for good.
  const std::string range = response_.GetHeader(HttpHeaderName(kHttpContentRange));
  const uint64_t expected =
      ExpectedChunkLength(key_.index, known_size_, range, parser_.body_length());
  // A range answer must also be for the chunk's own bytes.
  const bool other_bytes =
      !range.empty() && ExpectedChunkLength(key_.index, 0, range, -1) != expected;
  if (expected == 0 || body_.size() != expected || other_bytes) {
    LOG(LS_WARNING) << "chunk " << key_.index << " from the web server has " << body_.size()
                    << " bytes where " << expected << " were expected, not stored";
    End();
    return;
  }
  std::vector<uint8_t> body = std::move(body_);
  body_.clear();
  const ChunkKey key = key_;
  const bool keep = CanKeepConnection();
  if (keep) {
    Park();
    manager_->OnClientIdle(key, this); // may be handed a new request at once
  } else {
    CloseQuietly();
    mode_ = kFinished;
  }
  Chunk chunk;
  chunk.key = key;
  chunk.data = body.data();
  chunk.length = static_cast<uint32_t>(body.size());
  // Asked beside the meta, which has not come yet: the cache cannot take a
  // chunk of a file whose count it does not know, so the session keeps it.
  const CacheFile* file = manager_->cache()->FindFile(key.file);
  if (known_size_ == 0 && (file == nullptr || !file->IsHeld(kMetaChunk))) {
    if (CHttpSession* session = FindSession())
      session->OnEarlyChunk(chunk);
  } else {
    manager_->cache()->PushChunk(chunk, 0);
  }
  if (!keep)
    End();
}

void CHttpClient::HandleErrorStatus() {
  const int status = response_.status();
  LOG(LS_INFO) << "web server answered " << status << " for chunk " << key_.index;
  // A chunk asked beside the meta leaves redirects and missing files to the
  // meta's own answer.
  if (mode_ != kCrc && !(mode_ == kData && known_size_ == 0)) {
    CHttpSession* session = FindSession();
    if ((status == 301 || status == 302) && session != nullptr) {
      const std::string location = response_.GetHeader(HttpHeaderName(kHttpLocation));
      if (!location.empty())
        session->OnRedirect(location);
    } else if (status == 404 && session != nullptr) {
      session->OnOrigin404();
    }
  }
  End();
}

CHttpSession* CHttpClient::FindSession() const {
  return dynamic_cast<CHttpSession*>(manager_->sessions()->GetSession(session_id_));
}

void CHttpClient::ReportFailure() {
  if (CHttpSession* session = FindSession())
    session->OnChunkFailed(key_.index);
}

void CHttpClient::End() {
  if (ended_)
    return;
  ended_ = true;
  CloseQuietly();
  // A data fetch that ends here has not delivered its chunk.
  const bool failed = mode_ == kData;
  CacheManager* cache = manager_->cache();
  if (mode_ == kData && in_flight_ && key_.index != kMetaChunk)
    cache->NotifyChunkArrived(key_.file, 2);
  if (mode_ > kFinished) {
    mode_ = kFinished;
    cache->ClearRequested(key_);
  }
  manager_->OnClientDone(key_, this);
  // Last: the session may end its player's answer, or ask again.
  if (failed)
    ReportFailure();
}

} // namespace vod
