// A TCP relay on loopback that puts distance between its clients and one
// server: it waits one round trip before connecting onward (the handshake)
// and holds every block of bytes for half a round trip in each direction,
// keeping their order. It models what request/response traffic feels of a
// far origin (connection set-up and one round trip per request), not loss.
// With an initial window it also models TCP slow start: each direction of a
// connection sends that many bytes in its first round trip and twice as many
// in each following one (starting small again after an idle time), so a
// larger answer on a fresh connection takes several round trips. The kernel here has no netem; this
// stands in for it.
//
//   DelayProxy proxy(nginx.port(), std::chrono::milliseconds(100));
//   ASSERT_TRUE(proxy.Start(&error)) << error;
//   ... the engine's origin is 127.0.0.1:proxy.port() ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vod::test {

class DelayProxy {
public:
  // Ten segments of 1448 bytes: what a fresh Linux connection may send in
  // its first round trip.
  static constexpr size_t kLinuxInitialWindow = 10 * 1448;

  // `initial_window` 0: no slow start (every block goes out half a round
  // trip after it came in).
  DelayProxy(uint16_t target_port, std::chrono::milliseconds round_trip, size_t initial_window = 0);
  ~DelayProxy(); // Stop
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // Listens on 127.0.0.1 at a free port. False with the reason in *error.
  bool Start(std::string* error);
  // Closes the listener and every relayed connection; joins the threads.
  void Stop();

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

private:
  struct Link;
  void AcceptLoop();

  const uint16_t target_port_;
  const std::chrono::milliseconds round_trip_;
  const size_t initial_window_;
  int listen_fd_ = -1;
  int wake_fd_ = -1; // an eventfd that ends the accept loop
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_; // guarded by mutex_
};

} // namespace vod::test
