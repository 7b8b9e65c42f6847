/*
 * Ties one AsyncSocket to a BufferedStream. The socket's signals are wired to handlers that read
 * one slice into input, pass it to the subclass through OnData, and flush queued output. Bytes
 * sent while connecting, or with no socket, are only queued; they go out on the connect event or a
 * later write event. The stream posts kMsgRead and kMsgFlush back to this handler to continue a
 * read or a flush, and OnMessage routes them to the same paths. writable_ gates direct sends, and
 * state_ reports closed, connecting or connected.
 */
#include "engine/connection/connection.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "engine/base/logging.h"
#include "engine/base/thread.h"

namespace vod {

// Only the handler pointer is taken here, so passing this before the object is fully built is
// sound.
CConnection::CConnection(TrafficMeter* meter) : stream_(StreamOptions(meter)) {}

BufferedStream::Options CConnection::StreamOptions(TrafficMeter* meter) {
  BufferedStream::Options options;
  options.read_size = kReadSize;
  options.handler = this;
  options.read_again_id = kMsgRead;
  options.flush_again_id = kMsgFlush;
  options.meter = meter;
  return options;
}

CConnection::~CConnection() {
  // Cuts the four signals before the socket member is destroyed, so no event reaches a connection
  // being torn down.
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
  // The old socket's signals are cut before it is released.
  if (socket_ != nullptr && socket_ != socket)
    Unwire(socket_.get());
  socket_ = std::move(socket);
  if (socket_ == nullptr)
    return;
  Wire(socket_.get());
  // An accepted socket is already connected, so sends go out at once.
  writable_ = true;
  state_ = kConnected;
}

bool CConnection::Connect(const SocketAddress& address) {
  Thread* thread = Thread::Current();
  // A current Thread supplies both the socket server and the deferred disposal.
  if (thread == nullptr)
    return false;
  if (socket_ != nullptr) {
    // We may be inside one of its callbacks: let the loop destroy it.
    Unwire(socket_.get());
    // Deferred, because deleting the socket now could pull it out from under a callback that is
    // still running.
    thread->Dispose(std::move(socket_));
  }
  socket_ = thread->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (socket_ == nullptr)
    return false;
  Wire(socket_.get());
  writable_ = false;
  state_ = kConnecting;
  // A non-blocking connect normally fails with a blocking error while in progress; only other
  // errors fail now, and completion arrives through OnConnectEvent.
  if (socket_->Connect(address) < 0 && !IsBlockingError(socket_->GetError())) {
    state_ = kClosed;
    return false;
  }
  return true;
}

void CConnection::Send(const void* data, size_t length) {
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), length);
  if (!writable_ || socket_ == nullptr) {
    // Held until OnConnectEvent flushes it.
    stream_.QueueFrame({}, bytes);
    return;
  }
  int err = 0;
  // Writes what the socket takes now and queues the rest; err holds the error code when the send
  // fails.
  if (stream_.SendOrQueue(socket_.get(), bytes, &err) < 0)
    LOG(LS_ERROR) << "\xE2\x96\xB2send: " << err << " " << std::strerror(err);
}

void CConnection::Flush() {
  // Nothing is written before the connect completes or when output is empty.
  if (!writable_ || socket_ == nullptr || stream_.output().Length() == 0)
    return;
  int err = 0;
  // One slice per call; the rest waits for the next write event or a kMsgFlush message.
  if (stream_.FlushSlice(socket_.get(), &err) < 0)
    LOG(LS_ERROR) << "\xE2\x96\xB2send: " << err << " " << std::strerror(err);
}

void CConnection::OnReadEvent(AsyncSocket* /*socket*/) {
  if (socket_ == nullptr)
    return;
  const BufferedStream::ReadResult read = stream_.ReadSlice(socket_.get());
  if (read.received < 0)
    LOG(LS_ERROR) << "\xE2\x96\xB2recv: " << read.error << " " << std::strerror(read.error)
                  << " addr: " << remote_address().ToString();
  // An error, or no bytes, ends the event without calling OnData.
  if (read.received <= 0)
    return;
  OnData(); // may close or even dispose of this connection's socket
  // A full slice suggests more data is waiting. A zero-delay kMsgRead is posted instead of
  // looping, so other connections get their turn. socket_ is checked again because OnData may have
  // disposed of the socket.
  if (read.filled && socket_ != nullptr)
    stream_.PostReadAgain(0);
}

void CConnection::OnWriteEvent(AsyncSocket* /*socket*/) {
  Flush();
}

void CConnection::OnConnectEvent(AsyncSocket* /*socket*/) {
  writable_ = true;
  // Queued bytes go out before OnConnected, so the subclass sees its earlier sends already flushed
  // or in progress.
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
  // With no socket this gives IP 0 and port 0.
  return socket_ != nullptr ? socket_->GetRemoteAddress() : SocketAddress();
}

void CConnection::OnMessage(Message* msg) {
  switch (msg->message_id) {
  case kMsgRead:
    // Continues a read posted by the stream, along the same path as a socket read event.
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
