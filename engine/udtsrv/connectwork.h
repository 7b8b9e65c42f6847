// The blocking half of connection set-up: a thread of its own that runs UDT
// connects (each blocks until the handshake ends or times out after about
// 3 s) so that neither the engine thread nor the network loop ever waits.
//
// A work is one terminal being connected, the bytes to send first, and the
// tick it was queued at; at most one work per target address. A connect that
// times out (UDT 1001) on a socket bound to the P2P port is retried, at the
// end of the list, until kRetryWindowMs have passed since the work was
// queued; any other failure, or the end of that window, drops the work.
//
// Thread-safety: Queue, HasWork, FirstBytesFor and the counters may be called
// from any thread (the list has its own lock); the connects run on the work
// thread only. The lock is never held during a connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/socketaddress.h"
#include "engine/udtsrv/udterminal.h"

namespace vod {

class Thread;

class CConnectWork : public MessageHandler {
public:
  static constexpr uint32_t kMsgConnect = 529;
  static constexpr int kRetryWindowMs = 15000;
  // UDT's code for "connection setup timed out".
  static constexpr int kUdtErrTimeout = 1001;

  // `connected` receives each terminal whose connect succeeded, with its
  // first bytes (to be queued before anything else). `failed` hears the
  // target text of each work given up. Both run on the work thread.
  using ConnectedFn = std::function<void(std::unique_ptr<UDTTerminal>, std::vector<uint8_t>)>;
  using FailedFn = std::function<void(const std::string& target_text)>;
  // Makes the UDT socket for a target; returns the socket, or -1 (the
  // terminal's `bound` flag tells whether it was bound to the P2P port).
  using SocketFactory = std::function<int(UDTTerminal*)>;

  CConnectWork(ConnectedFn connected, FailedFn failed, SocketFactory make_socket);
  // Stops the thread and destroys every work and its terminal.
  ~CConnectWork() override;
  CConnectWork(const CConnectWork&) = delete;
  CConnectWork& operator=(const CConnectWork&) = delete;

  // Starts the work thread. Any thread.
  bool Start();
  // Stops the thread (waits for a running connect to end) and destroys every
  // work. Any thread but the work thread.
  void Stop();

  // Queues a work for `terminal` (which already has its socket) and wakes the
  // thread. False, and the terminal is destroyed, when a work for the same
  // target exists or the thread is not running.
  bool Queue(std::unique_ptr<UDTTerminal> terminal, std::vector<uint8_t> first_bytes);
  // True when a work towards `target` is queued or being connected.
  bool HasWork(const SocketAddress& target) const;
  // A copy of the first bytes of the work towards `target` (the work keeps
  // them), when there is one.
  std::optional<std::vector<uint8_t>> FirstBytesFor(const SocketAddress& target) const;
  size_t size() const;

  // Tests shorten the retry window through this.
  void SetRetryWindowForTesting(int ms) { retry_window_ms_ = ms; }

  void OnMessage(Message* msg) override;

private:
  struct Work {
    std::unique_ptr<UDTTerminal> terminal;
    std::vector<uint8_t> first_bytes;
    uint32_t queued_tick = 0;
    std::string target_text;
  };

  // One connect attempt for the first work (message 529).
  void RunFirst();
  // Resolves and connects; 0 on success, else UDT's error code (or -1).
  int Connect(UDTTerminal* terminal, std::string* error_text);

  ConnectedFn connected_;
  FailedFn failed_;
  SocketFactory make_socket_;
  std::atomic<int> retry_window_ms_{kRetryWindowMs};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Thread> thread_;

  mutable std::mutex mutex_;
  std::deque<Work> works_; // guarded by mutex_
  // The work being connected, out of works_ while its connect runs.
  std::optional<std::string> running_target_; // guarded by mutex_
  std::vector<uint8_t> running_bytes_;        // guarded by mutex_
};

} // namespace vod
