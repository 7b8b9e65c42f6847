#include "engine/base/asynctcpsocket.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/base/logging.h"
#include "engine/base/thread.h"

namespace vod {

AsyncTCPSocket::AsyncTCPSocket(std::unique_ptr<AsyncSocket> socket, Thread* thread,
                               TrafficMeter* meter)
    : socket_(std::move(socket)), thread_(thread != nullptr ? thread : Thread::Current()),
      stream_(StreamOptions(thread_, meter)), alive_(std::make_shared<bool>(true)) {
  stream_.set_max_frame_length(kMaxFrameLength);
  socket_->SignalConnectEvent.Connect(this, &AsyncTCPSocket::OnConnectEvent);
  socket_->SignalReadEvent.Connect(this, &AsyncTCPSocket::OnReadEvent);
  socket_->SignalWriteEvent.Connect(this, &AsyncTCPSocket::OnWriteEvent);
  socket_->SignalCloseEvent.Connect(this, &AsyncTCPSocket::OnCloseEvent);
}

BufferedStream::Options AsyncTCPSocket::StreamOptions(Thread* thread, TrafficMeter* meter) {
  BufferedStream::Options options;
  options.framing = BufferedStream::Framing::kLengthPrefixed;
  options.read_size = kReadChunk;
  options.handler = this;
  options.read_again_id = kMsgReadAgain;
  options.flush_again_id = kMsgFlushAgain;
  options.thread = thread;
  options.meter = meter;
  options.min_wait_ms = 1;
  options.continue_paced_flush = true;
  return options;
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
  stream_.input().Clear();
  stream_.output().Clear();
  stream_.CancelPosts();
  return socket_->Close();
}

bool AsyncTCPSocket::QueueFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  assert(OnOwnThread());
  const size_t len = header.size() + payload.size();
  if (len > stream_.max_frame_length()) {
    LOG(LS_ERROR) << "AsyncTCPSocket: refusing to send a frame of " << len << " bytes";
    return false;
  }
  if (socket_->GetState() == AsyncSocket::CS_CLOSED) {
    SetError(ENOTCONN);
    return false;
  }
  return stream_.QueueFrame(header, payload);
}

int AsyncTCPSocket::Send(const void* data, size_t len) {
  if (!QueueFrame({}, {static_cast<const uint8_t*>(data), len}))
    return -1;
  Flush();
  return static_cast<int>(len);
}

int AsyncTCPSocket::SendTo(const void* data, size_t len, const SocketAddress& /*addr*/) {
  return Send(data, len);
}

bool AsyncTCPSocket::SendPacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  if (!QueueFrame(header, payload))
    return false;
  Flush();
  return true;
}

int AsyncTCPSocket::Flush() {
  assert(OnOwnThread());
  if (stream_.output().Length() == 0 || socket_->GetState() != AsyncSocket::CS_CONNECTED)
    return 0;
  int err = 0;
  const int sent = stream_.FlushSlice(socket_.get(), &err);
  if (sent < 0)
    LOG(LS_ERROR) << "●send: " << err << " " << std::strerror(err);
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
  const BufferedStream::ReadResult read = stream_.ReadSlice(socket_.get());
  if (read.received < 0)
    LOG(LS_ERROR) << "●recv: " << read.error << " " << std::strerror(read.error);
  if (read.received <= 0)
    return;
  std::weak_ptr<bool> alive = alive_;
  ProcessInput();
  if (alive.expired())
    return;
  // A full read: more may be waiting; let other sockets of the thread go
  // first and read the rest on a later turn.
  if (read.filled && GetState() == AsyncSocket::CS_CONNECTED)
    stream_.PostReadAgain(0);
}

void AsyncTCPSocket::ProcessInput() {
  std::weak_ptr<bool> alive = alive_;
  // Asked of the OS only once a frame is complete, not on every read.
  std::optional<SocketAddress> remote;
  uint32_t len = 0;
  for (;;) {
    const BufferedStream::FrameState state = stream_.PeekFrame(&len);
    if (state == BufferedStream::FrameState::kIncomplete)
      return;
    if (state == BufferedStream::FrameState::kTooLong) {
      LOG(LS_ERROR) << "AsyncTCPSocket: frame of " << len << " bytes from "
                    << GetRemoteAddress().ToString() << " exceeds " << stream_.max_frame_length()
                    << "; closing";
      Close();
      SignalClose(this, EMSGSIZE);
      return;
    }
    if (!remote)
      remote = GetRemoteAddress();
    SignalReadPacket(stream_.FramePayload(), len, *remote, this);
    if (alive.expired() || GetState() == AsyncSocket::CS_CLOSED)
      return; // a slot destroyed or closed the socket (Close dropped the buffer)
    stream_.DropFrame(len);
  }
}

void AsyncTCPSocket::OnWriteEvent(AsyncSocket* /*socket*/) {
  if (stream_.output().Length() != 0)
    Flush();
}

void AsyncTCPSocket::OnCloseEvent(AsyncSocket* /*socket*/, int err) {
  SignalClose(this, err);
}

} // namespace vod
