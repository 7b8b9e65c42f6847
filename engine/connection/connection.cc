#include "engine/connection/connection.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"

namespace vod {
namespace {

bool IsWouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

} // namespace

CConnection::CConnection() : read_area_(new char[kReadSize]) {}

CConnection::~CConnection() {
  if (socket_ != nullptr)
    Unwire(socket_.get());
}

void CConnection::Wire(AsyncSocket* socket) {
  socket->SignalReadEvent.Connect(this, &CConnection::OnReadEvent);
  socket->SignalWriteEvent.Connect(this, &CConnection::OnWriteEvent);
  socket->SignalConnectEvent.Connect(this, &CConnection::OnConnectEvent);
  socket->SignalCloseEvent.Connect(this, &CConnection::OnCloseEvent);
}

void CConnection::Unwire(AsyncSocket* socket) {
  socket->SignalReadEvent.Disconnect(this);
  socket->SignalWriteEvent.Disconnect(this);
  socket->SignalConnectEvent.Disconnect(this);
  socket->SignalCloseEvent.Disconnect(this);
}

void CConnection::Attach(std::unique_ptr<AsyncSocket> socket) {
  if (socket_ != nullptr && socket_ != socket)
    Unwire(socket_.get());
  socket_ = std::move(socket);
  if (socket_ == nullptr)
    return;
  Wire(socket_.get());
  writable_ = true;
  state_ = kConnected;
}

bool CConnection::Connect(const SocketAddress& address) {
  Thread* thread = Thread::Current();
  if (thread == nullptr)
    return false;
  if (socket_ != nullptr) {
    // We may be inside one of its callbacks: let the loop destroy it.
    Unwire(socket_.get());
    thread->Dispose(std::move(socket_));
  }
  socket_ = thread->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (socket_ == nullptr)
    return false;
  Wire(socket_.get());
  writable_ = false;
  state_ = kConnecting;
  if (socket_->Connect(address) < 0 && !IsWouldBlock(socket_->GetError())) {
    state_ = kClosed;
    return false;
  }
  return true;
}

void CConnection::Send(const void* data, size_t length) {
  output_.WriteBytes(static_cast<const char*>(data), length);
  Flush();
}

void CConnection::PostOnce(uint32_t id, int delay_ms) {
  Thread* thread = Thread::Current();
  if (thread == nullptr || thread->HasPending(this, id))
    return;
  if (delay_ms > 0)
    thread->PostDelayed(delay_ms, this, id);
  else
    thread->Post(this, id);
}

void CConnection::Flush() {
  if (!writable_ || socket_ == nullptr || output_.Length() == 0)
    return;
  size_t amount = output_.Length();
  if (pace_writes_) {
    const TrafficBudget budget = TrafficMeter::Instance()->SendBudget();
    if (!budget.go) {
      PostOnce(kMsgFlush, budget.wait_ms);
      return;
    }
    amount = std::min<size_t>(amount, budget.bytes);
  }
  const int sent = socket_->Send(output_.Data(), amount);
  if (sent > 0) {
    if (count_sent_)
      TrafficMeter::Instance()->CountSent(static_cast<uint32_t>(sent));
    output_.Consume(static_cast<size_t>(sent));
  } else if (sent < 0 && !IsWouldBlock(socket_->GetError())) {
    const int err = socket_->GetError();
    LOG(LS_ERROR) << "\xE2\x96\xB2send: " << err << " " << std::strerror(err);
  }
}

void CConnection::OnReadEvent(AsyncSocket* /*socket*/) {
  if (socket_ == nullptr)
    return;
  size_t request = kReadSize;
  if (pace_reads_) {
    const TrafficBudget budget = TrafficMeter::Instance()->ReceiveBudget();
    if (!budget.go) {
      PostOnce(kMsgRead, budget.wait_ms);
      return;
    }
    request = std::min<size_t>(request, budget.bytes);
  }
  const int got = socket_->Recv(read_area_.get(), request);
  if (got < 0) {
    const int err = socket_->GetError();
    if (!IsWouldBlock(err))
      LOG(LS_ERROR) << "\xE2\x96\xB2recv: " << err << " " << std::strerror(err)
                    << " addr: " << remote_address().ToString();
    return;
  }
  if (got == 0)
    return;
  if (count_received_)
    TrafficMeter::Instance()->CountReceived(static_cast<uint32_t>(got));
  input_.WriteBytes(read_area_.get(), static_cast<size_t>(got));
  const bool filled = static_cast<size_t>(got) == request;
  OnData(); // may close or even dispose of this connection's socket
  if (filled && socket_ != nullptr)
    PostOnce(kMsgRead, 0);
}

void CConnection::OnWriteEvent(AsyncSocket* /*socket*/) {
  Flush();
}

void CConnection::OnConnectEvent(AsyncSocket* /*socket*/) {
  writable_ = true;
  state_ = kConnected;
  Flush();
  OnConnected();
}

void CConnection::OnCloseEvent(AsyncSocket* /*socket*/, int err) {
  OnClose(err);
}

void CConnection::Close() {
  state_ = kClosed;
  if (socket_ != nullptr)
    socket_->Close();
}

SocketAddress CConnection::remote_address() const {
  return socket_ != nullptr ? socket_->GetRemoteAddress() : SocketAddress();
}

void CConnection::OnMessage(Message* msg) {
  switch (msg->message_id) {
  case kMsgRead:
    OnReadEvent(socket_.get());
    break;
  case kMsgFlush:
    Flush();
    break;
  default:
    break;
  }
}

} // namespace vod
