// One framed TCP connection to a partner (one message packet per frame), with
// the packets waiting for it. Created and owned by CTcpClientMgr, which files
// it under the partner's address text and receives its events.
//
// Engine thread only (its socket belongs to the engine thread's socket
// server). Destroying it closes the socket without a close event.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/asynctcpsocket.h"
#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"

namespace vod {

class CMsgPacket;

// What a client tells its manager. Engine thread; the client may be disposed
// of (never deleted) from inside these calls.
class CTcpClientEvents {
public:
  virtual ~CTcpClientEvents() = default;
  virtual void OnClientConnected(class CTcpClient* client) = 0;
  virtual void OnClientClosed(class CTcpClient* client, int error) = 0;
  virtual void OnClientFrame(class CTcpClient* client, const char* data, size_t len) = 0;
};

class CTcpClient : public HasSlots {
public:
  enum State { kIdle = 0, kConnecting = 1, kConnected = 2 };

  // Takes `socket` (connected for an accepted client, fresh for an outgoing
  // one). `events` (not owned) must outlive the client.
  CTcpClient(std::unique_ptr<AsyncTCPSocket> socket, State state, CTcpClientEvents* events);
  ~CTcpClient() override;
  CTcpClient(const CTcpClient&) = delete;
  CTcpClient& operator=(const CTcpClient&) = delete;

  // Starts a non-blocking connect to `address` (kept as the connecting
  // address); state 1. A connect that fails at once is reported through
  // the close event on a later turn of the loop.
  void Connect(const SocketAddress& address);
  // Appends the serialized packet to the output queue.
  void Queue(const CMsgPacket& packet);
  // Sends one packet as a frame now, ahead of the queue. False when the
  // socket refused it.
  bool SendNow(const CMsgPacket& packet);
  // Sends every queued packet, in order, when connected.
  void FlushQueue();

  // Takes the whole output queue (for the client that replaces this one).
  std::deque<std::vector<uint8_t>> TakeQueue();
  // Puts `queue` in front of this client's own queued packets.
  void PrependQueue(std::deque<std::vector<uint8_t>> queue);

  State state() const { return state_; }
  void set_state(State state) { state_ = state; }
  size_t queued() const { return queue_.size(); }
  // Bytes held for this connection: queued packets, the socket's unsent
  // output and its received bytes that make no complete frame yet.
  size_t held_bytes() const;
  const std::string& index_address() const { return index_address_; }
  void set_index_address(const std::string& text) { index_address_ = text; }
  const SocketAddress& connecting_address() const { return connecting_address_; }
  void set_connecting_address(const SocketAddress& a) { connecting_address_ = a; }
  // True once a TCP_HELLO was taken on this (accepted) connection.
  bool greeted() const { return greeted_; }
  void set_greeted() { greeted_ = true; }
  // True when the peer is known to be at its index address: we connected
  // there ourselves, or its hello came from that IP.
  bool proven() const { return proven_; }
  void set_proven(bool proven) { proven_ = proven; }
  AsyncTCPSocket* socket() { return socket_.get(); }

private:
  void OnConnect(AsyncTCPSocket* socket);
  void OnClose(AsyncTCPSocket* socket, int error);
  void OnFrame(const char* data, size_t len, const SocketAddress& from, AsyncTCPSocket* socket);

  std::unique_ptr<AsyncTCPSocket> socket_;
  State state_;
  CTcpClientEvents* events_; // not owned
  std::string index_address_;
  SocketAddress connecting_address_;
  bool greeted_ = false;
  bool proven_ = false;
  // Serialized packets waiting for the connection, oldest first.
  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_bytes_ = 0;
};

} // namespace vod
