// A TCP stream connection with input and output byte buffers: the base of
// every unframed connection of the engine (local HTTP and RTSP servers, the
// origin client, the stream-source client).
//
// Lives on one engine thread, the thread of its socket's server. Reads and
// writes happen in the socket's event callbacks, at most 64 KiB per read and
// one send per event, so one busy connection does not starve the others.
// Either direction may be paced through the engine's traffic meter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/asyncsocket.h"
#include "engine/base/bufferedstream.h"
#include "engine/base/messagehandler.h"
#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"

namespace vod {

class TrafficMeter;

class CConnection : public MessageHandler, public HasSlots {
public:
  enum State { kClosed = 0, kConnecting = 1, kConnected = 2 };
  static constexpr uint32_t kMsgRead = 256;
  static constexpr uint32_t kMsgFlush = 257;
  static constexpr size_t kReadSize = 65536;

  // `meter` (not owned, outlives the connection; null: nothing counted or
  // paced) counts the bytes moved and paces the paced directions.
  explicit CConnection(TrafficMeter* meter);
  ~CConnection() override;

  // Takes an accepted, connected socket.
  void Attach(std::unique_ptr<AsyncSocket> socket);
  // Starts a connect on the current thread's socket server; a previous socket
  // is handed to the thread for deferred deletion. False when no socket could
  // be created or the connect failed at once.
  bool Connect(const SocketAddress& address);
  // Queues bytes and writes what the socket takes now.
  void Send(const void* data, size_t length);
  void Send(const std::string& text) { Send(text.data(), text.size()); }
  // Writes as much of the output buffer as allowed.
  void Flush();
  // Closes the socket; the buffers stay.
  void Close();
  int GetState() const { return state_; }

  ByteBuffer& input() { return stream_.input(); }
  ByteBuffer& output() { return stream_.output(); }
  size_t output_size() const { return stream_.output().Length(); }
  AsyncSocket* socket() const { return socket_.get(); }
  SocketAddress remote_address() const;

  void set_pace_reads(bool on) { stream_.set_pace_reads(on); }
  void set_pace_writes(bool on) { stream_.set_pace_writes(on); }
  void set_count_sent(bool on) { stream_.set_count_sent(on); }
  void set_count_received(bool on) { stream_.set_count_received(on); }

  void OnMessage(Message* msg) override;

protected:
  // New bytes were appended to input().
  virtual void OnData() = 0;
  // The socket reported its close (err = 0 for an orderly close).
  virtual void OnClose(int err) = 0;
  // The connect finished and queued data went out.
  virtual void OnConnected() {}

private:
  void Wire(AsyncSocket* socket);
  void Unwire(AsyncSocket* socket);
  void OnReadEvent(AsyncSocket* socket);
  void OnWriteEvent(AsyncSocket* socket);
  void OnConnectEvent(AsyncSocket* socket);
  void OnCloseEvent(AsyncSocket* socket, int err);
  // Unframed, posting to the thread current at the time.
  BufferedStream::Options StreamOptions(TrafficMeter* meter);

  std::unique_ptr<AsyncSocket> socket_;
  int state_ = kClosed;
  bool writable_ = false;
  BufferedStream stream_;
};

} // namespace vod
