// The socket server of a thread: poll() over its sockets plus an eventfd for
// wake-ups, turning readiness into socket signals.
//
// Invariant: dispatchers_ holds every live dispatcher under its registration
// key. Wait polls a snapshot of the list and looks each dispatcher up again
// (by key) before dispatching, so dispatchers created or destroyed by a
// signal handler never disturb an iteration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/base/socketserver.h"

namespace vod {

// Readiness bits handed to a dispatcher.
enum DispatcherEvent : uint32_t {
  DE_READ = 1,
  DE_WRITE = 2,
  DE_CONNECT = 4,
  DE_CLOSE = 8,
};

// Something the server polls: a socket or the wake-up signaller.
class Dispatcher {
public:
  virtual ~Dispatcher() = default;
  // The descriptor to poll, or -1 to skip it this round.
  virtual int GetDescriptor() = 0;
  // poll() event bits wanted this round (POLLIN, POLLOUT ...).
  virtual short GetPollEvents() = 0;
  // Called with the poll() result bits; may destroy the dispatcher.
  virtual void OnPollResult(short revents) = 0;
  // True for the wake-up signaller (polled even when not processing I/O).
  virtual bool IsSignaller() const { return false; }
  // Changes when the descriptor is closed or replaced; a poll result taken
  // under another value is stale and dropped.
  virtual uint32_t GetDispatchId() { return 0; }
};

class PhysicalSocketServer : public SocketServer {
public:
  PhysicalSocketServer();
  // Sockets still alive must not be used afterwards.
  ~PhysicalSocketServer() override;

  // See SocketServer.
  std::unique_ptr<AsyncSocket> CreateAsyncSocket(int type) override;
  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

  // Registration of dispatchers; the key identifies it for later removal.
  // Any thread (normally the owning one).
  uint64_t Add(Dispatcher* dispatcher);
  void Remove(uint64_t key);
  // True while `key` is registered (a dispatcher checks this after each
  // callback that may have destroyed it). Any thread.
  bool IsRegistered(uint64_t key);

  // Number of registered dispatchers, the signaller included (tests).
  size_t DispatcherCountForTesting();

private:
  class Signaller;

  // Runs one poll() round; false on a poll failure.
  bool PollOnce(int cms, bool process_io);

  std::unique_ptr<Signaller> signaller_;
  std::mutex mutex_;
  std::map<uint64_t, Dispatcher*> dispatchers_; // guarded by mutex_; not owned
  uint64_t next_key_ = 1;                       // guarded by mutex_
  bool keep_waiting_ = true;                    // owning thread only
};

} // namespace vod
