// A non-blocking POSIX socket registered with a PhysicalSocketServer.
//
// Events are level-triggered by poll(); a requested event is cleared when it
// is signalled and requested again by the call that hits "would block", so
// each readiness is signalled once. A close reported by the OS is held back
// until a one-byte peek finds nothing left to read, so every received byte
// is read before the close event.
#pragma once

#include <cstdint>

#include "engine/base/asyncsocket.h"
#include "engine/base/physicalsocketserver.h"

namespace vod {

class PhysicalSocket : public AsyncSocket, public Dispatcher {
public:
  // Adopts `fd` (-1: none yet) of `type` (SOCK_STREAM / SOCK_DGRAM); makes it
  // non-blocking and registers with `server`. Server's thread.
  PhysicalSocket(PhysicalSocketServer* server, int type, int fd);
  // Closes the descriptor and unregisters. Server's thread, also from inside
  // one of its own signals.
  ~PhysicalSocket() override;

  // Creates the OS socket; false on failure (GetError tells).
  bool Create();

  // AsyncSocket.
  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& addr) override;
  int Connect(const SocketAddress& addr) override;
  int Send(const void* data, size_t len) override;
  int SendTo(const void* data, size_t len, const SocketAddress& addr) override;
  int Recv(void* buffer, size_t len) override;
  int RecvFrom(void* buffer, size_t len, SocketAddress* out_addr) override;
  int Listen(int backlog) override;
  std::unique_ptr<AsyncSocket> Accept(SocketAddress* out_addr) override;
  int Close() override;
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return state_; }
  int SetOption(Option opt, int value) override;

  // Dispatcher.
  int GetDescriptor() override;
  short GetPollEvents() override;
  void OnPollResult(short revents) override;
  uint32_t GetDispatchId() override { return id_; }

  // Taken from a process-wide counter when the OS socket is created (0 is
  // skipped), 0 after Close. A change during dispatch means the socket was
  // closed or reused by a callback.
  uint32_t dispatcher_id() const { return id_; }
  // The DE_* events currently requested.
  uint32_t requested_events() const { return enabled_events_; }

private:
  // Hands the DE_* flags to the signals, in the order read, write, connect,
  // pending close; stops when a callback destroyed, closed or reused this
  // socket.
  void Dispatch(uint32_t flags, int err);
  // Emits the held-back close when a peek finds nothing left to read.
  void MaybeSignalClose();
  // Makes `fd` non-blocking and takes a fresh dispatcher id.
  void AdoptDescriptor(int fd);

  PhysicalSocketServer* server_; // not owned; outlives the socket
  uint64_t key_ = 0;             // registration with server_
  int type_;
  int fd_ = -1;
  int error_ = 0;
  ConnState state_ = CS_CLOSED;
  uint32_t enabled_events_ = 0; // DE_* requested
  uint32_t id_ = 0;
  bool listening_ = false;
  bool close_pending_ = false; // the OS reported a close not yet signalled
  int close_error_ = 0;
  bool close_signalled_ = false; // nothing more to poll until Close/Connect
};

} // namespace vod
