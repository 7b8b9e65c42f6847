#include "engine/base/asyncudpsocket.h"

#include <cassert>

#include "engine/base/logging.h"
#include "engine/base/thread.h"

namespace vod {

AsyncUDPSocket::AsyncUDPSocket(std::unique_ptr<AsyncSocket> socket, Thread* thread)
    : socket_(std::move(socket)), thread_(thread != nullptr ? thread : Thread::Current()),
      recv_buffer_(kReceiveBufferSize) {
  socket_->SignalReadEvent.Connect(this, &AsyncUDPSocket::OnReadEvent);
  socket_->SignalWriteEvent.Connect(this, &AsyncUDPSocket::OnWriteEvent);
}

AsyncUDPSocket::~AsyncUDPSocket() {
  socket_.reset();
}

SocketAddress AsyncUDPSocket::GetLocalAddress() const {
  return socket_->GetLocalAddress();
}
int AsyncUDPSocket::Bind(const SocketAddress& addr) {
  return socket_->Bind(addr);
}
int AsyncUDPSocket::Close() {
  return socket_->Close();
}
int AsyncUDPSocket::GetError() const {
  return socket_->GetError();
}
int AsyncUDPSocket::SetOption(AsyncSocket::Option opt, int value) {
  return socket_->SetOption(opt, value);
}

void AsyncUDPSocket::SendTo(const void* data, size_t len, const SocketAddress& addr) {
  Datagram d;
  d.data.assign(static_cast<const char*>(data), static_cast<const char*>(data) + len);
  d.addr = addr;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(d));
  }
  if (thread_ != nullptr && thread_->IsCurrent()) {
    SendQueued();
  } else if (thread_ != nullptr && !thread_->HasPending(this, kMsgSendQueued)) {
    thread_->Post(this, kMsgSendQueued);
  }
}

size_t AsyncUDPSocket::QueuedCount() {
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size() + sending_.size();
}

void AsyncUDPSocket::OnMessage(Message* msg) {
  if (msg->message_id == kMsgSendQueued)
    SendQueued();
}

void AsyncUDPSocket::OnReadEvent(AsyncSocket* /*socket*/) {
  SocketAddress remote;
  const int n = socket_->RecvFrom(recv_buffer_.data(), recv_buffer_.size(), &remote);
  if (n < 0) {
    if (!IsBlockingError(socket_->GetError()))
      LOG_ERRNO_EX(LS_ERROR, socket_->GetError()) << "recvfrom"
                                                  << " " << n;
    return;
  }
  SignalReadPacket(recv_buffer_.data(), static_cast<size_t>(n), remote, this);
}

void AsyncUDPSocket::OnWriteEvent(AsyncSocket* /*socket*/) {
  SendQueued();
}

void AsyncUDPSocket::SendQueued() {
  assert(thread_ == nullptr || thread_->IsCurrent());
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  {
    // Lock order: send lock, then queue lock (QueuedCount takes the same).
    std::lock_guard<std::mutex> lock(queue_mutex_);
    while (!queue_.empty()) {
      sending_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  while (!sending_.empty()) {
    const Datagram& d = sending_.front();
    const int n = socket_->SendTo(d.data.data(), d.data.size(), d.addr);
    if (n < 0 && IsBlockingError(socket_->GetError()))
      return; // the socket asked for a write event; the rest waits for it
    if (n < 0)
      LOG_ERRNO_EX(LS_WARNING, socket_->GetError()) << "sendto " << d.addr.ToString();
    sending_.pop_front();
  }
}

} // namespace vod
