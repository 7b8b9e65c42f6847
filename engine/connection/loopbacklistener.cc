#include "engine/connection/loopbacklistener.h"

#include <cerrno>
#include <ctime>
#include <random>

#include "engine/base/logging.h"
#include "engine/base/thread.h"

namespace vod {

LoopbackListener::LoopbackListener(Options options, MakeConnection make)
    : options_(std::move(options)), make_(std::move(make)) {}

LoopbackListener::~LoopbackListener() {
  // The server closed us before its thread stopped; what is left has no
  // socket on a live server any more.
  connections_.clear();
}

bool LoopbackListener::Fail(Failure failure, int error) {
  failure_ = failure;
  error_ = error;
  return false;
}

bool LoopbackListener::Listen(Thread* thread, uint16_t port) {
  if (socket_ != nullptr)
    return true;
  thread_ = thread;
  failure_ = Failure::kNone;
  error_ = 0;
  std::unique_ptr<AsyncSocket> socket = thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (socket == nullptr)
    return Fail(Failure::kSocket, errno);
  // Closing the listener resets at once; accepted sockets turn it off again.
  if ((options_.reuse_address && socket->SetOption(AsyncSocket::OPT_REUSEADDR, 1) < 0) ||
      socket->SetOption(AsyncSocket::OPT_LINGER, 1) < 0)
    return Fail(Failure::kOption, socket->GetError());
  if (!Bind(socket.get(), port))
    return Fail(Failure::kBind, socket->GetError());
  if (socket->Listen(options_.backlog) < 0)
    return Fail(Failure::kListen, socket->GetError());
  socket->SignalReadEvent.Connect(this, &LoopbackListener::OnAccept);
  socket_ = std::move(socket);
  return true;
}

bool LoopbackListener::Bind(AsyncSocket* socket, uint16_t port) {
  std::minstd_rand draws(static_cast<uint32_t>(std::time(nullptr)) ^
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
  for (int attempt = 0; attempt < options_.bind_attempts; ++attempt) {
    if (socket->Bind(SocketAddress(kLoopbackIp, port)) == 0)
      return true;
    if (options_.bind_failed)
      options_.bind_failed(port);
    if (!options_.next_port)
      break;
    port = options_.next_port(static_cast<uint32_t>(draws()));
  }
  return false;
}

void LoopbackListener::Close() {
  if (socket_ != nullptr) {
    socket_->SignalReadEvent.Disconnect(this);
    socket_.reset();
  }
  while (!connections_.empty())
    Remove(connections_.begin()->first);
}

SocketAddress LoopbackListener::address() const {
  return socket_ != nullptr ? socket_->GetLocalAddress() : SocketAddress();
}

void LoopbackListener::OnAccept(AsyncSocket* /*socket*/) {
  while (socket_ != nullptr) {
    SocketAddress peer;
    std::unique_ptr<AsyncSocket> accepted = socket_->Accept(&peer);
    if (accepted == nullptr)
      break;
    AcceptOne(std::move(accepted), peer);
  }
}

void LoopbackListener::AcceptOne(std::unique_ptr<AsyncSocket> socket, const SocketAddress& peer) {
  // A flood of connections must not exhaust memory or descriptors.
  if (connections_.size() >= options_.max_connections) {
    LOG(LS_WARNING) << "too many " << options_.kind << " clients, refusing " << peer.ToString();
    return; // the socket closes as it goes
  }
  // Accepted sockets inherit the listener's zero linger on this platform; a
  // player connection must close gracefully, or the tail of an answer still
  // in the send buffer would be discarded.
  socket->SetOption(AsyncSocket::OPT_LINGER, 0);
  if (options_.no_delay)
    socket->SetOption(AsyncSocket::OPT_NODELAY, 1);
  const uint32_t id = next_id_++;
  std::unique_ptr<CConnection> connection = make_(id);
  if (connection == nullptr)
    return;
  CConnection* raw = connection.get();
  connections_.emplace(id, std::move(connection));
  raw->Attach(std::move(socket));
  LOG(LS_INFO) << "accept one " << options_.kind << " client..." << peer.ToString();
}

void LoopbackListener::Remove(uint32_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end())
    return;
  std::unique_ptr<CConnection> connection = std::move(it->second);
  connections_.erase(it);
  // It may be on the call stack right now (asking for its own removal).
  thread_->Dispose(std::move(connection));
}

CConnection* LoopbackListener::Find(uint32_t id) const {
  auto it = connections_.find(id);
  return it != connections_.end() ? it->second.get() : nullptr;
}

} // namespace vod
