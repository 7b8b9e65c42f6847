#include "engine/base/asynctcpsocket.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"

namespace vod {

AsyncTCPSocket::AsyncTCPSocket(std::unique_ptr<AsyncSocket> socket, Thread* thread)
    : socket_(std::move(socket)), thread_(thread != nullptr ? thread : Thread::Current()),
      alive_(std::make_shared<bool>(true)) {
  socket_->SignalConnectEvent.Connect(this, &AsyncTCPSocket::OnConnectEvent);
  socket_->SignalReadEvent.Connect(this, &AsyncTCPSocket::OnReadEvent);
  socket_->SignalWriteEvent.Connect(this, &AsyncTCPSocket::OnWriteEvent);
  socket_->SignalCloseEvent.Connect(this, &AsyncTCPSocket::OnCloseEvent);
}

AsyncTCPSocket::~AsyncTCPSocket() {
  // Our own queued read-again/flush-again messages are cleared by
  // ~MessageHandler; the socket goes first so that no signal reaches a
  // half-destroyed object.
  socket_.reset();
}

SocketAddress AsyncTCPSocket::GetLocalAddress() const {
  return socket_->GetLocalAddress();
}
SocketAddress AsyncTCPSocket::GetRemoteAddress() const {
  return socket_->GetRemoteAddress();
}
int AsyncTCPSocket::Bind(const SocketAddress& addr) {
  return socket_->Bind(addr);
}
int AsyncTCPSocket::Connect(const SocketAddress& addr) {
  return socket_->Connect(addr);
}
AsyncSocket::ConnState AsyncTCPSocket::GetState() const {
  return socket_->GetState();
}
int AsyncTCPSocket::GetError() const {
  return socket_->GetError();
}
void AsyncTCPSocket::SetError(int error) {
  socket_->SetError(error);
}

bool AsyncTCPSocket::OnOwnThread() const {
  return thread_ == nullptr || thread_->IsCurrent();
}

int AsyncTCPSocket::Close() {
  assert(OnOwnThread());
  inbuf_.Clear();
  outbuf_.Clear();
  if (thread_ != nullptr) {
    thread_->Clear(this, kMsgReadAgain);
    thread_->Clear(this, kMsgFlushAgain);
  }
  return socket_->Close();
}

bool AsyncTCPSocket::AppendFrameHeader(size_t len) {
  assert(OnOwnThread());
  if (len > max_frame_length_) {
    LOG(LS_ERROR) << "AsyncTCPSocket: refusing to send a frame of " << len << " bytes";
    return false;
  }
  if (socket_->GetState() == AsyncSocket::CS_CLOSED) {
    SetError(ENOTCONN);
    return false;
  }
  outbuf_.WriteUInt32(static_cast<uint32_t>(len));
  return true;
}

int AsyncTCPSocket::Send(const void* data, size_t len) {
  if (!AppendFrameHeader(len))
    return -1;
  outbuf_.WriteBytes(data, len);
  Flush();
  return static_cast<int>(len);
}

int AsyncTCPSocket::SendTo(const void* data, size_t len, const SocketAddress& /*addr*/) {
  return Send(data, len);
}

bool AsyncTCPSocket::SendPacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  if (!AppendFrameHeader(header.size() + payload.size()))
    return false;
  outbuf_.WriteBytes(header.data(), header.size());
  outbuf_.WriteBytes(payload.data(), payload.size());
  Flush();
  return true;
}

void AsyncTCPSocket::PostToSelf(uint32_t id, int delay_ms) {
  Thread* thread = thread_ != nullptr ? thread_ : Thread::Current();
  if (thread == nullptr || thread->HasPending(this, id))
    return;
  if (delay_ms > 0)
    thread->PostDelayed(delay_ms, this, id);
  else
    thread->Post(this, id);
}

int AsyncTCPSocket::Flush() {
  assert(OnOwnThread());
  if (outbuf_.Length() == 0 || socket_->GetState() != AsyncSocket::CS_CONNECTED)
    return 0;
  size_t allowed = outbuf_.Length();
  if (send_paced_) {
    const TrafficBudget budget = TrafficMeter::Instance()->SendBudget();
    if (!budget.go) {
      PostToSelf(kMsgFlushAgain, std::max(budget.wait_ms, 1));
      return 0;
    }
    allowed = std::min<size_t>(allowed, budget.bytes);
  }
  const int sent = socket_->Send(outbuf_.Data(), allowed);
  if (sent < 0) {
    const int err = socket_->GetError();
    if (!IsBlockingError(err))
      LOG(LS_ERROR) << "●send: " << err << " " << std::strerror(err);
    return IsBlockingError(err) ? 0 : -1;
  }
  TrafficMeter::Instance()->CountSent(static_cast<uint64_t>(sent));
  outbuf_.Consume(static_cast<size_t>(sent));
  // Paced and not all gone: the next slice continues; the socket's own write
  // event only comes when the kernel buffer was full.
  if (send_paced_ && outbuf_.Length() != 0 && static_cast<size_t>(sent) == allowed)
    PostToSelf(kMsgFlushAgain, 0);
  return sent;
}

void AsyncTCPSocket::OnMessage(Message* msg) {
  if (msg->message_id == kMsgReadAgain)
    OnReadEvent(socket_.get());
  else if (msg->message_id == kMsgFlushAgain)
    Flush();
}

void AsyncTCPSocket::OnConnectEvent(AsyncSocket* /*socket*/) {
  SignalConnect(this);
}

void AsyncTCPSocket::OnReadEvent(AsyncSocket* /*socket*/) {
  if (socket_->GetState() != AsyncSocket::CS_CONNECTED)
    return;
  size_t request = kReadChunk;
  if (receive_paced_) {
    const TrafficBudget budget = TrafficMeter::Instance()->ReceiveBudget();
    if (!budget.go) {
      PostToSelf(kMsgReadAgain, std::max(budget.wait_ms, 1));
      return;
    }
    request = std::min<size_t>(request, budget.bytes);
  }
  uint8_t* space = inbuf_.ReserveWriteBuffer(request);
  const int received = socket_->Recv(space, request);
  if (received < 0) {
    inbuf_.Unwrite(request);
    const int err = socket_->GetError();
    if (!IsBlockingError(err))
      LOG(LS_ERROR) << "●recv: " << err << " " << std::strerror(err);
    return;
  }
  inbuf_.Unwrite(request - static_cast<size_t>(received));
  TrafficMeter::Instance()->CountReceived(static_cast<uint64_t>(received));
  std::weak_ptr<bool> alive = alive_;
  ProcessInput();
  if (alive.expired())
    return;
  // A full read: more may be waiting; let other sockets of the thread go
  // first and read the rest on a later turn.
  if (static_cast<size_t>(received) == request && GetState() == AsyncSocket::CS_CONNECTED)
    PostToSelf(kMsgReadAgain, 0);
}

void AsyncTCPSocket::ProcessInput() {
  std::weak_ptr<bool> alive = alive_;
  // Asked of the OS only once a frame is complete, not on every read.
  std::optional<SocketAddress> remote;
  while (inbuf_.Length() >= kFrameHeaderSize) {
    const uint32_t len = LoadBE32(inbuf_.Data());
    if (len > max_frame_length_) {
      LOG(LS_ERROR) << "AsyncTCPSocket: frame of " << len << " bytes from "
                    << GetRemoteAddress().ToString() << " exceeds " << max_frame_length_
                    << "; closing";
      Close();
      SignalClose(this, EMSGSIZE);
      return;
    }
    if (inbuf_.Length() - kFrameHeaderSize < len)
      return;
    if (!remote)
      remote = GetRemoteAddress();
    SignalReadPacket(inbuf_.Data() + kFrameHeaderSize, len, *remote, this);
    if (alive.expired() || GetState() == AsyncSocket::CS_CLOSED)
      return; // a slot destroyed or closed the socket (Close dropped the buffer)
    inbuf_.Consume(kFrameHeaderSize + len);
  }
}

void AsyncTCPSocket::OnWriteEvent(AsyncSocket* /*socket*/) {
  if (outbuf_.Length() != 0)
    Flush();
}

void AsyncTCPSocket::OnCloseEvent(AsyncSocket* /*socket*/, int err) {
  SignalClose(this, err);
}

} // namespace vod
