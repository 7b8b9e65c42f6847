/*
 * Drives one source connection through connect, an optional HTTP response head, join, and request
 * and reply rounds. OnData frames the input into source messages and Dispatch routes each one to
 * its handler; a handler ends its request and calls RequestStep to ask for the next. The manager's
 * poll also calls RequestStep, which runs the connect and silence timeouts. Finish, or Abandon
 * from the manager, is the way out: it releases the cache marks and hands the client back to
 * CPeerClientMgr.
 */
#include "engine/core/rtsp/peerclient.h"

#include <algorithm>

#include "engine/base/logging.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/rtsp/peerclientmgr.h"
#include "engine/core/rtsp/sourcehooks.h"
#include "engine/core/rtsp/streamsourceuser.h"
#include "engine/wire/datapacket.h"
#include "engine/wire/myexception.h"
#include "engine/wire/sourcemessage.h"

namespace vod {
namespace {

// Compares tick counts by their signed difference, so a 32-bit counter that wraps still works: now
// 5 and since 0xFFFFFFFE give 7. The test is strictly greater, so exactly `ms` has not yet
// elapsed.
bool Elapsed(uint32_t now, uint32_t since, uint32_t ms) {
  return static_cast<int32_t>(now - since) > static_cast<int32_t>(ms);
}

} // namespace

CPeerClient::CPeerClient(const SocketAddress& source, const FileId& file, std::string path,
                         CSourceHooks* hooks, CPeerClientMgr* manager)
    : CConnection(manager->meter()), source_(source), file_(file), path_(std::move(path)),
      hooks_(hooks), manager_(manager) {}

CPeerClient::~CPeerClient() = default;

bool CPeerClient::Start() {
  // Both ticks start here. The connect timeout counts from connect_tick_, and until the join is
  // allowed the silence close counts from last_request_tick_.
  connect_tick_ = hooks_->Now();
  last_request_tick_ = connect_tick_;
  LOG(LS_INFO) << "*************peerclient connect to: " << source_.ToString();
  return Connect(source_);
}

void CPeerClient::AttachUser(CStreamSourceUser* user) {
  if (std::find(users_.begin(), users_.end(), user) == users_.end())
    users_.push_back(user);
}

bool CPeerClient::DetachUser(CStreamSourceUser* user) {
  auto it = std::find(users_.begin(), users_.end(), user);
  if (it == users_.end())
    return false;
  LOG(LS_INFO) << "Peerclient detach session: " << user->SourceUserName();
  users_.erase(it);
  // The client stays in the manager's map. Only the cache marks are dropped, so those chunks
  // become fetchable again.
  if (users_.empty())
    ReleaseRequested();
  return true;
}

void CPeerClient::OnConnected() {
  established_ = true;
  LOG(LS_INFO) << " Connect to source: " << source_.ToString() << " successfully! ";
  // The join carries the path, NUL-terminated. The source answers with Join allow or Join reject.
  SendPathMessage(kSrcPeerJoin);
  LOG(LS_INFO) << " Send Join request to " << source_.ToString() << path_;
}

void CPeerClient::OnClose(int err) {
  if (finished_)
    return;
  LOG(LS_INFO) << "*************close peerclient: " << source_.ToString() << " (" << err << ")";
  // A close after Finish or Abandon is ignored. Only a close before the connect completed reports
  // the source as failed; a close after it ends the client quietly.
  Finish(/*failed=*/!established_);
}

void CPeerClient::OnData() {
  ByteBuffer& in = input();
  size_t head = 0;
  // A source may put an HTTP response head in front of its messages. A complete head is dropped, a
  // partial one waits for more bytes, and one that is too long ends the client as a failed source.
  switch (FindHttpHead(in.Bytes(), "HTTP/", &head)) {
  case HttpHead::kNeedMore:
    if (in.Length() > 0)
      return;
    break;
  case HttpHead::kComplete:
    in.Consume(head);
    break;
  case HttpHead::kTooLong:
    LOG(LS_WARNING) << "source " << source_.ToString() << " sent an endless HTTP head";
    Finish(/*failed=*/true);
    return;
  case HttpHead::kNone:
    break;
  }
  while (!finished_) {
    SourceMsgHeader header;
    const SourceFrame frame = PeekSourceMessage(in.Bytes(), kMaxSourceMsgBody, &header);
    if (frame == SourceFrame::kNeedMore)
      return;
    if (frame == SourceFrame::kTooLarge) {
      LOG(LS_WARNING) << "source " << source_.ToString() << " sent a message body over the cap";
      Finish(/*failed=*/true);
      return;
    }
    // The body is copied so the handler works on its own bytes. Header and body are consumed
    // before Dispatch, so a handler that stops the loop leaves the buffer at the next message.
    const std::vector<uint8_t> body(in.Bytes().begin() + kSourceMsgHeaderBytes,
                                    in.Bytes().begin() + kSourceMsgHeaderBytes +
                                        header.body_length);
    in.Consume(kSourceMsgHeaderBytes + header.body_length);
    if (!Dispatch(header, body))
      return;
  }
}

// Returns whether to go on with the next buffered message; a redirect, a reject and an unknown
// type stop it. A reader error inside a body is logged and skips only that message, unless the
// handler had already finished the client.
bool CPeerClient::Dispatch(const SourceMsgHeader& header, std::span<const uint8_t> body) {
  CSourceMsgBuffer buffer(body);
  try {
    switch (header.type) {
    case kSrcJoinAllow:
      return OnJoinAllow(buffer);
    case kSrcReturnMeta:
      OnReturnMeta(body);
      return true;
    case kSrcReturnData:
      OnReturnData(buffer);
      return true;
    case kSrcDataFail:
      // One request at a time: the failure is the outstanding one's.
      if (!requested_.empty())
        FailRequest(*requested_.rbegin());
      return true;
    case kSrcRedirect:
      OnRedirect(buffer);
      return false;
    case kSrcJoinReject:
      LOG(LS_INFO) << " Receive Join reject from " << source_.ToString() << path_;
      // Asking the same source again would only be rejected again: the
      // sessions move on to their next origin address.
      Finish(/*failed=*/true);
      return false;
    default:
      LOG(LS_WARNING) << "source " << source_.ToString() << " sent message type "
                      << static_cast<int>(header.type) << " (" << SourceMsgTypeName(header.type)
                      << ")";
      return false;
    }
  } catch (const CMyException& e) {
    LOG(LS_WARNING) << "RECEIVE ERROR PACKET " << SourceMsgTypeName(header.type) << " from "
                    << source_.ToString() << ": " << e.text();
    return !finished_;
  }
}

bool CPeerClient::OnJoinAllow(CSourceMsgBuffer& body) {
  LOG(LS_INFO) << " Receive Join accept from " << source_.ToString();
  // Both leading fields are optional: the first is skipped and the second is the source's chunk
  // count. A cached meta chunk whose count differs from it is deleted, so it is not used alongside
  // the source's different count.
  if (body.remaining() >= 4) {
    body.ReadUInt32();
    if (body.remaining() >= 4) {
      const uint32_t count = body.ReadUInt32();
      std::optional<uint32_t> cached = hooks_->CachedMetaCount(file_);
      if (cached && *cached != count) {
        LOG(LS_INFO) << "stale meta chunk (" << *cached << " chunks, source says " << count
                     << "): deleted";
        hooks_->DeleteChunk(ChunkKey{file_, kMetaChunk});
      }
    }
  }
  // Once joined, this step sends the first request at once rather than waiting for the manager's
  // poll.
  joined_ = true;
  RequestStep();
  return true;
}

void CPeerClient::OnReturnMeta(std::span<const uint8_t> body) {
  // A meta reply is taken only while the meta chunk is among the requested indexes. Anything else
  // is ignored and ends no request.
  if (requested_.count(kMetaChunk) == 0) {
    LOG(LS_WARNING) << "Return Meta not asked for, from " << source_.ToString();
    return;
  }
  StreamMeta meta;
  std::string why;
  if (!ParseMetaBody(body, &meta, &why)) {
    LOG(LS_WARNING) << "meta chunk from " << source_.ToString() << " refused: " << why;
    FailRequest(kMetaChunk);
    return;
  }
  const std::vector<uint8_t> chunk = MetaChunkFromBody(body);
  // The request ends even if the cache then refuses the chunk; a refused store is only logged.
  EndRequest(kMetaChunk);
  LOG(LS_INFO) << "Get chunk : 0 from " << source_.ToString();
  if (!hooks_->PushChunk(
          Chunk{{file_, kMetaChunk}, chunk.data(), static_cast<uint32_t>(chunk.size())}))
    LOG(LS_WARNING) << "meta chunk from " << source_.ToString() << " not stored";
  RequestStep();
}

void CPeerClient::OnReturnData(CSourceMsgBuffer& body) {
  const uint32_t index = body.ReadUInt32();
  // The meta index is never taken as a data reply, even while it is outstanding; it must come as
  // Return Meta.
  if (index == kMetaChunk || requested_.count(index) == 0) {
    LOG(LS_WARNING) << "Return DATA " << index << " not asked for, from " << source_.ToString();
    return;
  }
  SecondChunk second;
  std::string why;
  if (!ParseSecondChunk(body.bytes(), &second, &why)) {
    LOG(LS_WARNING) << "chunk " << index << " from " << source_.ToString() << " refused: " << why;
    FailRequest(index);
    return;
  }
  EndRequest(index);
  // The counters cover every accepted chunk, whether or not the cache then stores it.
  ++chunks_received_;
  bytes_received_ += body.bytes().size();
  LOG(LS_INFO) << "Get chunk :" << index << " from " << source_.ToString();
  if (!hooks_->PushChunk(
          Chunk{{file_, index}, body.bytes().data(), static_cast<uint32_t>(body.bytes().size())}))
    LOG(LS_WARNING) << "chunk " << index << " from " << source_.ToString() << " not stored";
  RequestStep();
}

void CPeerClient::OnRedirect(CSourceMsgBuffer& body) {
  const uint16_t port = body.ReadUInt16();
  LOG(LS_INFO) << "Redirect source to port " << port << " (" << path_ << ")";
  // Port 0 is a redirect to nowhere, and the client ends as a failed source. Any other port is
  // recorded with the schedule server and in the manager's redirect table, so the next Connect for
  // this source and file goes to the new port; the client then ends without failure.
  if (port != 0) {
    hooks_->SourceRedirected(source_, port);
    manager_->NoteRedirect(source_, file_, port);
  }
  Finish(/*failed=*/port == 0);
}

void CPeerClient::FailRequest(uint32_t index) {
  // Clearing the cache's requested mark makes the chunk fetchable again. When the file cannot be
  // opened, only the local bookkeeping ends.
  if (CacheFile* file = hooks_->OpenFile(file_))
    file->ClearRequested(index);
  EndRequest(index);
  // The next request goes on the next step, not from inside this reply, so
  // a source that fails every request is not asked in a tight loop.
}

void CPeerClient::EndRequest(uint32_t index) {
  requested_.erase(index);
  outstanding_ = std::max(0, outstanding_ - 1);
}

void CPeerClient::RequestStep() {
  if (finished_)
    return;
  const uint32_t now = hooks_->Now();
  // Before the connect completes, only the connect timeout is checked, and only while the
  // connection is still connecting.
  if (!established_) {
    if (GetState() == kConnecting && Elapsed(now, connect_tick_, kConnectTimeoutMs)) {
      LOG(LS_INFO) << "*************close peerclient: " << source_.ToString()
                   << " (connect timed out)";
      Finish(/*failed=*/true);
    }
    return;
  }
  // Connected but not yet joined: no requests go out, and the client ends without failure after
  // kSilenceCloseMs with no Join allow.
  if (!joined_) {
    if (Elapsed(now, last_request_tick_, kSilenceCloseMs))
      Finish(/*failed=*/false);
    return;
  }
  // At most one request goes out per call, because a sent request raises outstanding_ to 1 and
  // ends the loop. Each pass with nothing outstanding resets last_request_tick_, so the alive and
  // silence timers below run only while a request waits for its reply.
  while (outstanding_ == 0) {
    last_request_tick_ = now;
    alive_pending_ = true;
    CStreamSourceUser* best = nullptr;
    uint32_t best_index = 0;
    int best_offset = -1;
    // The user whose wanted chunk has the smallest non-negative offset wins. With a strict
    // less-than, a tie goes to the user attached earlier: offsets 4, 1, 1 pick the second user. A
    // negative offset means that user wants nothing from this source.
    for (CStreamSourceUser* user : users_) {
      uint32_t index = 0;
      const int offset = user->NextChunkForSource(index);
      if (offset >= 0 && (best == nullptr || offset < best_offset)) {
        best = user;
        best_index = index;
        best_offset = offset;
      }
    }
    // No user wants anything, so nothing is outstanding and the timers stay reset.
    if (best == nullptr)
      break;
    if (best_index == kMetaChunk) {
      SendPathMessage(kSrcRequestMeta);
      LOG(LS_INFO) << " Send meta request to " << source_.ToString() << path_;
    } else {
      CSourceMsgBuffer body;
      body.WriteUInt32(best_index);
      body.WriteUInt32(best_index);
      SendMessage(kSrcRequestData, body.bytes());
      LOG(LS_INFO) << "Request chunk :" << best_index << " to " << source_.ToString();
    }
    requested_.insert(best_index);
    // The cache mark is kept together with requested_; FailRequest and ReleaseRequested clear
    // both.
    if (CacheFile* file = hooks_->OpenFile(file_))
      file->MarkRequested(best_index);
    ++outstanding_;
  }
  // The alive notice is sent once per request, after kAliveAfterMs without its reply.
  if (alive_pending_ && Elapsed(now, last_request_tick_, kAliveAfterMs)) {
    SendMessage(kSrcAlive, {});
    LOG(LS_INFO) << "@@@@@@@@@@@@Send an alive notification@@@@@@@@@@@ to " << source_.ToString();
    alive_pending_ = false;
  }
  // kSilenceCloseMs without a reply to the outstanding request ends the client, but not as a
  // failed source.
  if (Elapsed(now, last_request_tick_, kSilenceCloseMs)) {
    LOG(LS_INFO) << "*************close peerclient: " << source_.ToString() << " (silent)";
    Finish(/*failed=*/false);
  }
}

void CPeerClient::SendBye() {
  // Sent only on a live connection; otherwise nothing is queued.
  if (GetState() == kConnected)
    SendMessage(kSrcByeRequest, {});
}

void CPeerClient::Abandon() {
  // finished_ is set first, so the close cannot run Finish. There is no failure report, no user
  // callback and no call back into the manager.
  finished_ = true;
  ReleaseRequested();
  Close();
}

void CPeerClient::SendMessage(uint8_t type, std::span<const uint8_t> body) {
  const std::vector<uint8_t> message = BuildSourceMessage(file_, type, body);
  // Each message goes out as an HTTP-style request head naming the path, the source's IP and the
  // message length, followed by the message itself.
  Send(SourceRequestHead(path_, source_.IPToString(), static_cast<uint32_t>(message.size())));
  Send(message.data(), message.size());
}

void CPeerClient::SendPathMessage(uint8_t type) {
  std::vector<uint8_t> body(path_.begin(), path_.end());
  // The path travels NUL-terminated.
  body.push_back(0);
  SendMessage(type, body);
}

void CPeerClient::ReleaseRequested() {
  if (requested_.empty())
    return;
  if (CacheFile* file = hooks_->OpenFile(file_)) {
    // Only marks still in the requested state are cleared, so a chunk whose state changed in the
    // meantime keeps it.
    for (uint32_t index : requested_)
      if (file->State(index) == kChunkRequested)
        file->ClearRequested(index);
  }
  requested_.clear();
  outstanding_ = 0;
}

void CPeerClient::Finish(bool failed) {
  if (finished_)
    return;
  // Set before anything else, so the callbacks below (the users' OnSourceFailed, the manager's
  // removal, Close) find the client already done and cannot run it again. The marks are released
  // before the users hear of the failure, so the chunks are fetchable again when they react.
  finished_ = true;
  ReleaseRequested();
  if (failed) {
    hooks_->SourceFailed(source_);
    // A user may detach from inside its callback: walk a copy.
    const std::vector<CStreamSourceUser*> users = users_;
    for (CStreamSourceUser* user : users)
      user->OnSourceFailed();
  }
  // The manager says goodbye to a source still connected and closes.
  manager_->OnClientFinished(this);
  // A client the manager removed was already closed through Abandon; this Close covers a client
  // the manager no longer held.
  if (GetState() != kClosed)
    Close();
}

} // namespace vod
