// A datagram socket: emits each received datagram, and sends datagrams that
// any thread may queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/asyncsocket.h"
#include "engine/base/messagehandler.h"
#include "engine/base/sigslot.h"

namespace vod {

class Thread;

class AsyncUDPSocket : public HasSlots, public MessageHandler {
public:
  static constexpr size_t kReceiveBufferSize = 131072;
  // Posted to itself when another thread queued a datagram.
  static constexpr uint32_t kMsgSendQueued = 18;

  // Wraps a datagram socket and owns it. `thread` (not owned; default: the
  // current thread) is the socket server's thread, where every signal,
  // receive and send happens and where the object is destroyed.
  explicit AsyncUDPSocket(std::unique_ptr<AsyncSocket> socket, Thread* thread = nullptr);
  ~AsyncUDPSocket() override;

  // Owning thread.
  SocketAddress GetLocalAddress() const;
  int Bind(const SocketAddress& addr);
  int Close();
  int GetError() const;
  int SetOption(AsyncSocket::Option opt, int value);

  // Queues a copy of the datagram for `addr`. Any thread; sent in queue
  // order from the owning thread as the socket takes them. A datagram
  // refused for a reason other than "would block" is dropped.
  void SendTo(const void* data, size_t len, const SocketAddress& addr);
  // Datagrams still queued. Any thread.
  size_t QueuedCount();

  // The wrapped socket (owned by this).
  AsyncSocket* socket() { return socket_.get(); }

  // One datagram (payload valid during the call), its sender, this socket.
  Signal<const char*, size_t, const SocketAddress&, AsyncUDPSocket*> SignalReadPacket;

  // MessageHandler: sends what other threads queued.
  void OnMessage(Message* msg) override;

private:
  struct Datagram {
    std::vector<char> data;
    SocketAddress addr;
  };

  void OnReadEvent(AsyncSocket* socket);
  void OnWriteEvent(AsyncSocket* socket);
  // Sends queued datagrams until the socket would block. Owning thread.
  void SendQueued();

  std::unique_ptr<AsyncSocket> socket_;
  Thread* thread_; // not owned
  std::vector<char> recv_buffer_;
  // Lock order: send_mutex_, then queue_mutex_.
  std::mutex queue_mutex_;
  std::deque<Datagram> queue_;   // guarded by queue_mutex_
  std::mutex send_mutex_;        // serialises sends from the owning thread
  std::deque<Datagram> sending_; // guarded by send_mutex_; taken from queue_
};

} // namespace vod
