// A stream socket that carries length-prefixed frames: each frame is a 4-byte
// big-endian length followed by that many bytes.
//
// Reading: at most one receive of up to kReadChunk bytes per read event, so
// that one busy connection cannot starve the others of its thread; a full
// read re-posts itself. Sending: frames go into an output buffer that is
// flushed as far as the socket takes; the rest waits for the write event.
// Either direction may be paced by the owner's TrafficMeter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/base/asyncsocket.h"
#include "engine/base/bufferedstream.h"
#include "engine/base/messagehandler.h"
#include "engine/base/sigslot.h"

namespace vod {

class Thread;
class TrafficMeter;

class AsyncTCPSocket : public HasSlots, public MessageHandler {
public:
  // Largest frame accepted from a peer. A frame announcing more closes the
  // connection: no peer message comes near it (a partner chunk is 102400
  // bytes), and the input buffer grows with the announced length.
  static constexpr uint32_t kMaxFrameLength = 64u * 1024 * 1024;
  // Bytes asked of the socket per read event.
  static constexpr size_t kReadChunk = 65536;
  static constexpr size_t kFrameHeaderSize = BufferedStream::kFrameHeaderSize;
  // Message ids this socket posts to itself.
  static constexpr uint32_t kMsgReadAgain = 16;
  static constexpr uint32_t kMsgFlushAgain = 17;

  // Wraps a connected, connecting or listening stream socket and owns it.
  // `thread` (not owned; default: the current thread) receives the read-again
  // and flush-again messages and must be the socket server's thread. Every
  // call, signal and destruction happens on that thread. `meter` (not owned,
  // outlives the socket; null: nothing counted or paced) counts the bytes
  // moved and paces the paced directions.
  AsyncTCPSocket(std::unique_ptr<AsyncSocket> socket, Thread* thread, TrafficMeter* meter);
  ~AsyncTCPSocket() override;

  // Forwarded to the wrapped socket.
  virtual SocketAddress GetLocalAddress() const;
  virtual SocketAddress GetRemoteAddress() const;
  virtual int Bind(const SocketAddress& addr);
  virtual int Connect(const SocketAddress& addr);
  // Frames `data` and flushes. Returns len, or -1 (nothing queued) when len
  // exceeds kMaxFrameLength or the socket is closed.
  virtual int Send(const void* data, size_t len);
  // A stream has one peer: as Send, `addr` is ignored.
  virtual int SendTo(const void* data, size_t len, const SocketAddress& addr);
  // Closes the socket and drops both buffers. No close signal follows.
  virtual int Close();
  virtual AsyncSocket::ConnState GetState() const;
  virtual int GetError() const;
  virtual void SetError(int error);

  // One frame of header + payload (the frame length is their sum), then a
  // flush. False (nothing queued) when too long or closed.
  virtual bool SendPacket(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // Sends as much of the output buffer as the socket (and, when send-paced,
  // the meter) takes. Returns the bytes sent, 0 when nothing could go, -1 on
  // a socket error (logged "●send: ").
  virtual int Flush();
  // Emits SignalReadPacket for every complete frame in the input buffer, in
  // order, and drops them. Closes the connection (SignalClose with
  // EMSGSIZE) on a frame longer than the limit. Stops when a slot closed or
  // destroyed the socket.
  virtual void ProcessInput();

  // Bytes waiting in the output buffer (callers use it for back-pressure).
  size_t GetOutputSize() const { return stream_.output().Length(); }
  size_t GetInputSize() const { return stream_.input().Length(); }

  void set_receive_paced(bool paced) { stream_.set_pace_reads(paced); }
  void set_send_paced(bool paced) { stream_.set_pace_writes(paced); }
  bool receive_paced() const { return stream_.pace_reads(); }
  bool send_paced() const { return stream_.pace_writes(); }
  // Lowers the accepted frame length (a protocol whose messages are known to
  // be smaller). Socket's thread.
  void SetMaxFrameLength(uint32_t max) { stream_.set_max_frame_length(max); }

  // The wrapped socket (for Listen, Accept, SetOption). Owned by this.
  AsyncSocket* socket() { return socket_.get(); }

  // A complete frame: its payload (valid only during the call), the peer's
  // address, this socket. Slots may Send, Close or destroy the socket.
  Signal<const char*, size_t, const SocketAddress&, AsyncTCPSocket*> SignalReadPacket;
  Signal<AsyncTCPSocket*> SignalConnect;
  // The connection ended: the peer closed (0), an error, or an oversized
  // frame (EMSGSIZE). Every byte received before it was delivered first.
  Signal<AsyncTCPSocket*, int> SignalClose;

  // MessageHandler: read again / flush again.
  void OnMessage(Message* msg) override;

protected:
  virtual void OnConnectEvent(AsyncSocket* socket);
  virtual void OnReadEvent(AsyncSocket* socket);
  virtual void OnWriteEvent(AsyncSocket* socket);
  virtual void OnCloseEvent(AsyncSocket* socket, int err);

private:
  // Queues one frame of header + payload; false (logged when too long) when
  // too long or closed.
  bool QueueFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // Debug check of the threading contract (the loop's thread).
  bool OnOwnThread() const;
  // The buffered stream's settings for a framed peer socket on `thread`.
  BufferedStream::Options StreamOptions(Thread* thread, TrafficMeter* meter);

  std::unique_ptr<AsyncSocket> socket_;
  Thread* thread_; // not owned
  BufferedStream stream_;
  // Expires when this object is destroyed; lets a loop notice a slot that
  // destroyed the socket.
  std::shared_ptr<bool> alive_;
};

} // namespace vod
