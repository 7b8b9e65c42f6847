// The network loop of the outside servers: one UDP socket, datagrams handed
// to a handler as they arrive (read in batches), a periodic callback, and a
// clean stop from another thread (Stop) or from SIGTERM/SIGINT (WatchSignals).
//
// Run and the handler execute on the calling thread; Stop may be called from
// any thread; SendTo from the loop's thread (or any thread: a sendto of one
// datagram on a shared descriptor).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/base/socketaddress.h"

namespace vod::servers {

class UdpServerLoop {
public:
  // Datagrams read per system call at most.
  static constexpr int kBatch = 64;
  // Largest datagram taken whole; longer ones arrive cut and are dropped.
  static constexpr size_t kMaxDatagram = 65536;

  using Handler = std::function<void(std::span<const uint8_t> datagram, const SocketAddress& from)>;

  UdpServerLoop();
  ~UdpServerLoop();
  UdpServerLoop(const UdpServerLoop&) = delete;
  UdpServerLoop& operator=(const UdpServerLoop&) = delete;

  // Binds the socket to `listen` (port 0: any free port). False with a
  // readable reason in *error.
  bool Open(const SocketAddress& listen, std::string* error);
  // The bound address (port filled in).
  SocketAddress local_address() const;

  // Blocks SIGTERM and SIGINT for the calling thread (call it in main before
  // any thread starts, so that all inherit it) and makes Run end on them.
  bool WatchSignals(std::string* error);

  // Handles datagrams until Stop or a watched signal; calls `periodic` about
  // every `period_ms`. Returns the signal number that ended it, or 0.
  int Run(const Handler& handler, const std::function<void()>& periodic, int period_ms);
  // `done` runs on the loop's thread after each batch of datagrams has been
  // handed on (a handler that queues work flushes it there). Before Run.
  void SetBatchDone(std::function<void()> done) { batch_done_ = std::move(done); }
  // `drained` runs on the loop's thread after `done` when a batch was not
  // full, i.e. the socket had nothing more waiting (a handler that keeps
  // work in flight between batches completes it there). Before Run.
  void SetDrained(std::function<void()> drained) { drained_ = std::move(drained); }
  // Makes Run return soon. Any thread.
  void Stop();

  // Sends one datagram; false when the system refused it.
  bool SendTo(std::span<const uint8_t> bytes, const SocketAddress& to);

  uint64_t received_count() const { return received_; }
  uint64_t sent_count() const { return sent_; }

private:
  // Reads and hands on one batch; returns how many datagrams were read.
  int ReadBatch(const Handler& handler);

  std::function<void()> batch_done_;
  std::function<void()> drained_;
  int fd_ = -1;
  int wake_fd_ = -1;
  int signal_fd_ = -1;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

} // namespace vod::servers
