// The socket side of one window: a thread that accepts the connections of
// other processes of the same user, answers child-text queries at once (as
// FindWindowEx works while the owner's thread is busy) and hands every other
// request to the owner, whose result it sends back when Reply is called.
//
// Invariants: connections are touched only on the server thread; replies_ is
// guarded by mutex_. A connection waiting for a reply is not read again until
// the reply is sent, so a client has at most one request in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/window/windowprotocol.h"

namespace vod {

class WindowServer {
public:
  // Called on the server thread for every child-text query.
  using TextsFn = std::function<std::vector<ChildWindowText>()>;
  // Called on the server thread with a copy-data or message request; the
  // request must be answered later with Reply(conn, ...).
  using RequestFn = std::function<void(uint64_t conn, WindowRequest request)>;

  // Takes ownership of `listen_fd`, a bound and listening SOCK_SEQPACKET socket.
  WindowServer(int listen_fd, TextsFn texts, RequestFn on_request);
  // Stops and joins the thread and closes every socket. Any thread but the
  // server thread; the callbacks are not called any more once it returns.
  ~WindowServer();
  WindowServer(const WindowServer&) = delete;
  WindowServer& operator=(const WindowServer&) = delete;

  // Starts the thread. False when the wake-up descriptor cannot be created.
  bool Start();
  // Answers request `conn`; dropped when that client has gone. Any thread.
  void Reply(uint64_t conn, WindowReplyStatus status, int64_t result);

private:
  struct Conn {
    int fd = -1;
    bool waiting = false; // a request of this client is with the owner
  };

  void Run();
  void Accept();
  // False when the connection must be closed.
  bool ReadRequest(uint64_t id, Conn& conn);
  void SendReplies();
  void CloseConn(uint64_t id);

  int listen_fd_;
  int wake_fd_ = -1;
  TextsFn texts_;
  RequestFn on_request_;
  std::thread thread_;
  std::map<uint64_t, Conn> conns_;
  uint64_t next_conn_ = 1;
  std::vector<uint8_t> buffer_;

  std::mutex mutex_;
  bool stop_ = false;                                              // guarded by mutex_
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> replies_; // guarded by mutex_
};

} // namespace vod
