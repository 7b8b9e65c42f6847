// The listening half of the engine's loopback servers (HTTP, RTSP): a socket
// on 127.0.0.1, bound at the port asked or, where the server allows it, at
// ports drawn after it, that accepts player connections up to a cap and owns
// them until they close. A connection that closes is handed to the thread for
// deletion: it may be on the call stack asking for its own removal.
//
// Invariants: everything runs on the loop of the thread given to Listen, or
// before that loop runs;
// the map owns the connections and one leaves it only through Remove; ids
// count up from 1 and are never reused while the engine runs; at most
// max_connections are held, and one more is closed as it is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "engine/base/asyncsocket.h"
#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"
#include "engine/connection/connection.h"

namespace vod {

class Thread;

class LoopbackListener : public HasSlots {
public:
  static constexpr uint32_t kLoopbackIp = 0x7F000001;

  struct Options {
    const char* kind = ""; // "http", "rtsp": names the clients in log lines
    size_t max_connections = 256;
    int backlog = 5;
    bool reuse_address = false; // SO_REUSEADDR on the listening socket
    bool no_delay = false;      // accepted sockets send without Nagle's delay
    // Ports tried in all: the one asked, then each drawn by `next_port` from a
    // random draw. 1 (or no `next_port`): the port asked only.
    int bind_attempts = 1;
    std::function<uint16_t(uint32_t draw)> next_port;
    // Told of each port that could not be bound (the server logs it); may be
    // empty.
    std::function<void(uint16_t port)> bind_failed;
  };
  // Makes the connection of accepted connection `id` before its socket is
  // attached (the server's kind, with its session). Null refuses it.
  using MakeConnection = std::function<std::unique_ptr<CConnection>(uint32_t id)>;
  // Where Listen failed, with the errno value (error()).
  enum class Failure { kNone, kSocket, kOption, kBind, kListen };

  // `make` is called on the loop for each connection accepted.
  LoopbackListener(Options options, MakeConnection make);
  ~LoopbackListener() override;

  // Listens on 127.0.0.1:`port` (or a drawn port, see Options) on `thread`'s
  // socket server (not owned; it outlives the listener). False when
  // no socket, option, bind or listen succeeded; failure() and error() tell
  // which and why, for the server's own log line. An unbound socket never
  // listens: the system would bind it to every address on a random port,
  // reachable from the network. True at once when already listening.
  bool Listen(Thread* thread, uint16_t port);
  // Stops listening and closes every connection (handed to the thread).
  // Idempotent.
  void Close();
  bool listening() const { return socket_ != nullptr; }
  // The address listened on (port 0 when not listening).
  SocketAddress address() const;
  Failure failure() const { return failure_; }
  int error() const { return error_; }

  // Erases the connection and hands it to the thread for deletion after the
  // current message. Unknown ids are ignored.
  void Remove(uint32_t id);
  // The connection with `id`, or null; always one that `make` made.
  CConnection* Find(uint32_t id) const;
  size_t count() const { return connections_.size(); }

private:
  bool Fail(Failure failure, int error);
  bool Bind(AsyncSocket* socket, uint16_t port);
  void OnAccept(AsyncSocket* socket);
  void AcceptOne(std::unique_ptr<AsyncSocket> socket, const SocketAddress& peer);

  Thread* thread_ = nullptr; // the last Listen's
  const Options options_;
  const MakeConnection make_;
  std::unique_ptr<AsyncSocket> socket_;
  Failure failure_ = Failure::kNone;
  int error_ = 0;
  uint32_t next_id_ = 1;
  std::map<uint32_t, std::unique_ptr<CConnection>> connections_;
};

} // namespace vod
