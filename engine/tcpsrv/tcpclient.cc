/*
 * Wraps one framed TCP socket and forwards its connect, close and frame signals to a
 * CTcpClientEvents receiver, with the client as the argument. Outgoing packets are serialized
 * either straight onto the socket (SendNow) or into a queue that FlushQueue drains once the state
 * is kConnected. queued_bytes_ follows the queue so held_bytes can add it to the socket's buffers,
 * and TakeQueue and PrependQueue move a queue between clients while keeping each client's count in
 * step.
 */
#include "engine/tcpsrv/tcpclient.h"

#include "engine/base/logging.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peerbytebudget.h"

namespace vod {

CTcpClient::CTcpClient(std::unique_ptr<AsyncTCPSocket> socket, State state,
                       CTcpClientEvents* events)
    : socket_(std::move(socket)), state_(state), events_(events) {
  socket_->SignalConnect.Connect(this, &CTcpClient::OnConnect);
  socket_->SignalClose.Connect(this, &CTcpClient::OnClose);
  socket_->SignalReadPacket.Connect(this, &CTcpClient::OnFrame);
  // No peer message is larger; a frame announcing more ends the connection
  // before its bytes are buffered.
  socket_->SetMaxFrameLength(static_cast<uint32_t>(kMaxPeerPacketBytes));
}

size_t CTcpClient::held_bytes() const {
  // Sums the three buffers, and EnforceBudget ranks clients by this total: 3000 queued, 500 unsent
  // and 200 partial give 3700.
  return queued_bytes_ + socket_->GetOutputSize() + socket_->GetInputSize();
}

CTcpClient::~CTcpClient() {
  socket_.reset();
}

void CTcpClient::Connect(const SocketAddress& address) {
  connecting_address_ = address;
  socket_->Connect(address);
  state_ = kConnecting;
  LOG(LS_INFO) << "■VOD■Connect to " << address.ToString();
}

void CTcpClient::Queue(const CMsgPacket& packet) {
  std::vector<uint8_t> bytes;
  bytes.reserve(packet.SerializedLength());
  packet.Serialize(&bytes);
  // The count grows by the serialized size, so held_bytes need not walk the queue.
  queued_bytes_ += bytes.size();
  queue_.push_back(std::move(bytes));
}

bool CTcpClient::SendNow(const CMsgPacket& packet) {
  std::vector<uint8_t> bytes;
  bytes.reserve(packet.SerializedLength());
  packet.Serialize(&bytes);
  // Only a negative result from Send counts as refusal.
  return socket_->Send(bytes.data(), bytes.size()) >= 0;
}

void CTcpClient::FlushQueue() {
  if (state_ != kConnected)
    return;
  while (!queue_.empty()) {
    const std::vector<uint8_t>& bytes = queue_.front();
    if (socket_->Send(bytes.data(), bytes.size()) < 0)
      LOG(LS_WARNING) << "■VOD■Tcp client " << connecting_address_.ToString()
                      << " refused a frame of " << bytes.size() << " bytes";
    // A refused frame is dropped and uncounted like a sent one, so one pass empties the queue and
    // queued_bytes_ returns to zero.
    queued_bytes_ -= bytes.size();
    queue_.pop_front();
  }
}

std::deque<std::vector<uint8_t>> CTcpClient::TakeQueue() {
  std::deque<std::vector<uint8_t>> taken;
  taken.swap(queue_);
  // The count goes to zero with the queue, so the bytes are counted again only by the client that
  // receives them through PrependQueue.
  queued_bytes_ = 0;
  return taken;
}

void CTcpClient::PrependQueue(std::deque<std::vector<uint8_t>> queue) {
  for (auto& bytes : queue)
    queued_bytes_ += bytes.size();
  // Own packets are appended after the given ones and the result swapped in, so the handed-over
  // packets go first: given [A,B] and own [C], the queue becomes [A,B,C].
  for (auto& bytes : queue_)
    queue.push_back(std::move(bytes));
  queue_.swap(queue);
}

void CTcpClient::OnConnect(AsyncTCPSocket*) {
  // Only forwards the event; the manager sets kConnected and sends the hello.
  events_->OnClientConnected(this);
}

void CTcpClient::OnClose(AsyncTCPSocket*, int error) {
  events_->OnClientClosed(this, error);
}

void CTcpClient::OnFrame(const char* data, size_t len, const SocketAddress&, AsyncTCPSocket*) {
  events_->OnClientFrame(this, data, len);
}

} // namespace vod
