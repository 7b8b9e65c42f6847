#include "engine/core/http/httpserver.h"

#include <algorithm>
#include <ctime>

#include "engine/base/logging.h"
#include "engine/core/http/httpsrvmgr.h"
#include "engine/core/http/httptables.h"
#include "engine/core/p2p/sessionmgr.h"

namespace vod {
namespace {

static_assert(CHttpServer::kCrossDomainXml.size() == 96);

// The chunk writer prints only the low 32 bits of the length, as players of
// this server have always seen it.
std::string LowContentLength(const HttpRangeInfo& range) {
  return std::to_string(static_cast<uint32_t>(range.contentLength));
}

} // namespace

CHttpServer::CHttpServer(uint32_t client_id, CHttpSrvMgr* manager)
    : CConnection(manager->meter()), client_id_(client_id), manager_(manager),
      session_id_(CSessionMgr::kNoSession), parser_(this) {
  response_.set_status(200);
  response_.SetHeader(HttpHeaderName(kHttpConnection), "close");
  response_.SetHeader("Accept-Ranges", "bytes");
  response_.SetHeader("Server", kServerName);
}

CHttpServer::~CHttpServer() {
  // Reached through RemoveClient (the session's Close, a bad request, engine
  // stop): the session goes with its connection.
  if (session_id_ != CSessionMgr::kNoSession) {
    const uint32_t id = session_id_;
    session_id_ = CSessionMgr::kNoSession;
    manager_->sessions()->DestroySession(id);
  }
}

void CHttpServer::Remove() {
  manager_->RemoveClient(client_id_);
}

bool CHttpServer::IsOutputFull() const {
  return output_size() > kMaxPendingOutput;
}

void CHttpServer::OnData() {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  try {
    if (!parser_.complete()) {
      const size_t used = parser_.Process(input().Data(), input().Length());
      input().Consume(used);
    }
    // Only the first request is handled; whatever follows it is never read,
    // so it is dropped rather than kept growing.
    if (parser_.complete())
      input().Clear();
  } catch (...) {
    LOG(LS_ERROR) << "*************Read ERROR***************";
  }
}

void CHttpServer::OnClose(int /*err*/) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  LOG(LS_INFO) << "client " << client_id_ << " is closed";
  if (session_id_ != CSessionMgr::kNoSession) {
    const uint32_t id = session_id_;
    session_id_ = CSessionMgr::kNoSession;
    manager_->sessions()->DestroySession(id);
  }
  manager_->RemoveClient(client_id_);
}

bool CHttpServer::OnParseLeader(std::string_view line) {
  return request_.ParseLeader(line);
}

bool CHttpServer::OnParseHeader(std::string_view name, std::string_view value) {
  return request_.SetHeader(name, value, HeaderMode::kAuto);
}

bool CHttpServer::OnHeadersComplete() {
  // Without Content-Length a request has no body (it cannot run until close).
  if (parser_.body_length() < 0)
    parser_.set_body_length(0);
  return true;
}

bool CHttpServer::OnParseData(const char* /*data*/, size_t /*size*/) {
  // Players send no bodies; a request that has one is refused.
  return false;
}

void CHttpServer::OnParseComplete(bool error) {
  if (error) {
    // A request that did not parse is never handed on as if it had; the
    // connection ends without an answer.
    LOG(LS_WARNING) << "client " << client_id_ << " sent a bad request (parser error "
                    << static_cast<int>(parser_.error()) << "), closing";
    manager_->RemoveClient(client_id_);
    return;
  }
  request_complete_ = true;
  if (SignalRequestReceived.HasConnections())
    SignalRequestReceived(&request_);
  else
    AnswerWithoutSession();
}

void CHttpServer::AnswerWithoutSession() {
  const int method = request_.method();
  if (method != kHttpGet && method != kHttpHead) {
    LOG(LS_INFO) << "client " << client_id_ << ": " << HttpMethodText(method)
                 << " is not served, closing";
    manager_->RemoveClient(client_id_);
    return;
  }
  if (request_.path().find("crossdomain.xml") != std::string::npos)
    SendCrossDomain(kCrossDomainXml);
}

void CHttpServer::WriteHeaders(std::string_view content_type, const std::string& content_length) {
  response_.SetHeader(HttpHeaderName(kHttpContentType), content_type);
  response_.SetHeader(HttpHeaderName(kHttpContentLength), content_length);
  response_.SetHeader(HttpHeaderName(kHttpDate), FormatHttpDate(std::time(nullptr)));
  const std::string text = response_.ToWireText();
  LOG(LS_INFO) << response_.ToLogText();
  // Queued, not sent: the body's first bytes go out with it. A header block
  // sent alone would hold a short body back (Nagle) until the player
  // acknowledged it.
  output().WriteBytes(text.data(), text.size());
}

void CHttpServer::SendBytes(std::span<const uint8_t> data) {
  if (data.empty())
    Flush();
  else
    Send(data.data(), data.size());
}

void CHttpServer::SendChunk(int mode, ChunkIndex index, std::span<const uint8_t> data,
                            const HttpRangeInfo& range) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  switch (mode) {
  case kChunkBody:
    SendBytes(data);
    return;
  case kChunkLast:
    SendBytes(data.first(std::min<size_t>(size_t{range.endOffset} + 1, data.size())));
    return;
  case kChunkHeadOnly:
    WriteHeaders(range.contentType, LowContentLength(range));
    Flush();
    return;
  case kChunkFirst:
  case kChunkOnly:
    break;
  default:
    LOG(LS_ERROR) << "SendChunk: unknown mode " << mode;
    return;
  }
  if (mode == kChunkOnly || index > 1 || range.startOffset != 0)
    response_.set_status(206);
  if (range.rangeEnd != 0 && range.rangeEnd > range.rangeStart) {
    response_.SetHeader(HttpHeaderName(kHttpContentRange),
                        "bytes " + std::to_string(range.rangeStart) + "-" +
                            std::to_string(range.rangeEnd) + "/" + std::to_string(range.totalSize));
  }
  WriteHeaders(range.contentType, LowContentLength(range));
  // Offsets come from the session's arithmetic; never read outside the chunk.
  const size_t start = std::min<size_t>(range.startOffset, data.size());
  size_t end = data.size();
  if (mode == kChunkOnly)
    end = std::max(start, std::min<size_t>(size_t{range.endOffset} + 1, data.size()));
  SendBytes(data.subspan(start, end - start));
}

void CHttpServer::SendHeaderAndBody(std::string_view content_type, std::span<const uint8_t> body,
                                    uint64_t length) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  response_.set_status(200);
  WriteHeaders(content_type, std::to_string(length));
  SendBytes(body);
}

void CHttpServer::SendCrossDomain(std::string_view xml) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  const int method = request_.method();
  if (method != kHttpGet && method != kHttpHead)
    return;
  WriteHeaders("application/xml", std::to_string(static_cast<uint32_t>(xml.size())));
  // A HEAD answer carries the headers only; a body after it would be read as
  // the start of something else.
  if (method == kHttpGet)
    Send(xml.data(), xml.size());
  else
    Flush();
}

void CHttpServer::Send404() {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  response_.set_status(404);
  WriteHeaders("text/html;charset=utf-8", std::to_string(kNotFoundPage.size()));
  Send(kNotFoundPage.data(), kNotFoundPage.size());
}

void CHttpServer::Send403() {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  response_.set_status(403);
  WriteHeaders("text/html;charset=utf-8", std::to_string(kForbiddenPage.size()));
  Send(kForbiddenPage.data(), kForbiddenPage.size());
}

void CHttpServer::Send400() {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  response_.set_status(400);
  WriteHeaders("text/html;charset=utf-8", std::to_string(kBadRequestPage.size()));
  Send(kBadRequestPage.data(), kBadRequestPage.size());
}

void CHttpServer::Send416(uint64_t total) {
  VOD_DCHECK_RUN_ON(&thread_checker_);
  response_.set_status(416);
  response_.SetHeader(HttpHeaderName(kHttpContentRange), "bytes */" + std::to_string(total));
  WriteHeaders("text/html;charset=utf-8", "0");
  Flush();
}

} // namespace vod
