/*
 * Relays each accepted loopback connection to a target port with added delay. Start binds a
 * listener and runs an accept thread, which wraps every client socket in a Link. Each Link waits a
 * round trip, connects onward, and then runs a reader and a writer thread per direction; the two
 * share a queue of time-stamped blocks under that direction's mutex. Stop sets the shared stopping
 * flag, wakes the accept thread through an eventfd, and shuts down and destroys every Link,
 * joining its threads. With a non-zero initial window, each writer also paces its sends with a
 * slow-start window that doubles after each full round trip.
 */
#include "tests/support/delayproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace vod::test {
namespace {

using Clock = std::chrono::steady_clock;

// send may take only part of the buffer, so this loops until every byte is out. MSG_NOSIGNAL makes
// a write to a closed peer return an error instead of raising SIGPIPE. Any error other than EINTR,
// or a zero return, ends the attempt silently.
void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR)
        continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

} // namespace

// One relayed connection: a thread that waits a round trip and connects
// onward, then per direction a reader that stamps each block and a writer
// that sends it half a round trip later.
struct DelayProxy::Link {
  // The reader appends (due time, bytes) pairs in arrival order and the writer takes them from the
  // front, so bytes keep their order.
  struct Direction {
    int from = -1;
    int to = -1;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> blocks; // guarded
    bool eof = false;                                             // guarded
    std::thread reader;
    std::thread writer;
  };

  Link(int client, uint16_t port, std::chrono::milliseconds rtt, size_t window,
       std::atomic<bool>* stopping)
      : client_fd(client), target_port(port), round_trip(rtt), initial_window(window),
        stopping(stopping) {
    // The constructor returns at once; the handshake delay and the onward connect happen on this
    // thread.
    opener = std::thread([this] { Open(); });
  }

  // The opener is joined before the direction threads because it is the thread that may create
  // them. Descriptors are closed only after every thread that uses them has ended.
  ~Link() {
    Shutdown();
    if (opener.joinable())
      opener.join();
    for (Direction* d : {&up, &down}) {
      if (d->reader.joinable())
        d->reader.join();
      if (d->writer.joinable())
        d->writer.join();
    }
    if (client_fd >= 0)
      close(client_fd);
    if (server_fd >= 0)
      close(server_fd);
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(open_mutex);
      closing = true;
    }
    open_cv.notify_all();
    // Taking open_mutex again waits out an opener that is connecting or starting the pipes. So
    // server_fd is either still -1, and the opener will then see closing, or already set and shut
    // down here.
    std::lock_guard<std::mutex> lock(open_mutex);
    shutdown(client_fd, SHUT_RDWR);
    if (server_fd >= 0)
      shutdown(server_fd, SHUT_RDWR);
    for (Direction* d : {&up, &down}) {
      std::lock_guard<std::mutex> dlock(d->mutex);
      d->eof = true;
      // Clearing the queue and setting eof makes a writer waiting for data find nothing to send
      // and end.
      d->blocks.clear();
      d->cv.notify_all();
    }
  }

  void Open() {
    {
      std::unique_lock<std::mutex> lock(open_mutex);
      // Sleeps one round trip as the handshake delay, and returns without connecting if Shutdown
      // sets closing meanwhile.
      if (open_cv.wait_for(lock, round_trip, [this] { return closing; }))
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      // Shutting down the client socket shows the client the connection failed; no pipe threads
      // are started.
      shutdown(client_fd, SHUT_RDWR);
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // server_fd is published and the pipes are started under open_mutex, so Shutdown cannot slip
    // in between and miss the new socket.
    std::lock_guard<std::mutex> lock(open_mutex);
    server_fd = fd;
    if (closing) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
    Run(&up, client_fd, server_fd);
    Run(&down, server_fd, client_fd);
  }

  void Run(Direction* d, int from, int to) {
    d->from = from;
    d->to = to;
    d->reader = std::thread([this, d] { Read(d); });
    d->writer = std::thread([this, d] { Write(d); });
  }

  void Read(Direction* d) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(d->from, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR)
        continue;
      std::lock_guard<std::mutex> lock(d->mutex);
      if (n <= 0) {
        d->eof = true;
        d->cv.notify_all();
        return;
      }
      // Each block is due half a round trip after it arrived, so a request and its answer together
      // add one round trip.
      d->blocks.emplace_back(Clock::now() + round_trip / 2,
                             std::string(buffer, static_cast<size_t>(n)));
      d->cv.notify_all();
    }
  }

  void Write(Direction* d) {
    SlowStart flights{initial_window};
    for (;;) {
      std::pair<Clock::time_point, std::string> block;
      {
        std::unique_lock<std::mutex> lock(d->mutex);
        // Once eof is set, the writer still drains every remaining block before forwarding the
        // close.
        d->cv.wait(lock, [d] { return !d->blocks.empty() || d->eof; });
        if (d->blocks.empty()) {
          shutdown(d->to, SHUT_WR); // the close travels too
          return;
        }
        const Clock::time_point due = d->blocks.front().first;
        // Holds the block until its due time; the writer exits early only when stopping is set.
        if (d->cv.wait_until(lock, due, [this] { return stopping->load(); }))
          return;
        block = std::move(d->blocks.front());
        d->blocks.pop_front();
      }
      // Without slow start, a block goes out whole as soon as it is due.
      if (initial_window == 0) {
        SendAll(d->to, block.second);
        continue;
      }
      if (!SendInFlights(d, &flights, block.second))
        return;
    }
  }

  // The congestion window of one direction: bytes sent in the current round
  // trip, and when it began.
  struct SlowStart {
    size_t window;
    size_t sent = 0;
    Clock::time_point began{};
  };

  // The idle time after which a window starts small again: the smallest
  // retransmission time-out (200 ms), or a round trip when that is longer.
  std::chrono::milliseconds IdleRestart() const {
    return std::max(std::chrono::milliseconds(200), std::chrono::milliseconds(round_trip));
  }

  // Sends `bytes` no faster than the window allows; false when stopping.
  bool SendInFlights(Direction* d, SlowStart* flights, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const Clock::time_point now = Clock::now();
      // Idle for longer than a retransmission time-out: back to the initial
      // window, as Linux does by default (tcp_slow_start_after_idle).
      if (flights->sent > 0 && now >= flights->began + round_trip + IdleRestart()) {
        flights->window = initial_window;
        flights->sent = 0;
      }
      if (flights->sent > 0 && now >= flights->began + round_trip) {
        // The round trip's bytes are acknowledged: a full window grows.
        if (flights->sent >= flights->window)
          flights->window *= 2;
        flights->sent = 0;
      }
      if (flights->sent == 0)
        flights->began = now;
      // A full window waits for the end of its round trip, and the loop then runs again so the
      // growth check doubles it. With 14480 bytes and 100 ms, a 50000-byte block goes out as
      // 14480, then 28960, then the last 6560 bytes, over three round trips.
      if (flights->sent >= flights->window) {
        std::unique_lock<std::mutex> lock(d->mutex);
        if (d->cv.wait_until(lock, flights->began + round_trip,
                             [this] { return stopping->load(); }))
          return false;
        continue;
      }
      // n never exceeds the room left in the window, so for a larger block sent reaches window
      // exactly.
      const size_t n = std::min(bytes.size() - at, flights->window - flights->sent);
      SendAll(d->to, bytes.substr(at, n));
      flights->sent += n;
      at += n;
    }
    return true;
  }

  const int client_fd;
  int server_fd = -1; // guarded by open_mutex until the pipes run
  const uint16_t target_port;
  const std::chrono::milliseconds round_trip;
  const size_t initial_window; // 0: no slow start
  // Points at the owning proxy's flag, which Stop sets before shutting Links down.
  std::atomic<bool>* stopping;
  std::mutex open_mutex;
  std::condition_variable open_cv;
  bool closing = false; // guarded by open_mutex
  std::thread opener;
  Direction up;   // client -> server
  Direction down; // server -> client
};

DelayProxy::DelayProxy(uint16_t target_port, std::chrono::milliseconds round_trip,
                       size_t initial_window)
    : target_port_(target_port), round_trip_(round_trip), initial_window_(initial_window) {}

DelayProxy::~DelayProxy() {
  Stop();
}

bool DelayProxy::Start(std::string* error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  // sin_port stays zero, so bind takes a port the kernel picks, and getsockname reads that port
  // back into addr.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    *error = std::string("delay proxy cannot listen: ") + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // The eventfd lets Stop wake the accept thread out of its blocking poll.
  wake_fd_ = eventfd(0, 0);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void DelayProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno == EINTR)
      continue;
    // Exits when woken by the eventfd or when stopping is already set; any other wake-up is taken
    // as a pending connection.
    if (stopping_.load() || (fds[1].revents & POLLIN) != 0)
      return;
    const int client = accept(listen_fd_, nullptr, nullptr);
    // A failed accept is skipped rather than ending the loop.
    if (client < 0)
      continue;
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ++accepted_;
    // links_ is locked because Stop takes it from another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(
        std::make_unique<Link>(client, target_port_, round_trip_, initial_window_, &stopping_));
  }
}

void DelayProxy::Stop() {
  // Returns at once when Start never succeeded or Stop already ran, so the destructor can call
  // Stop again.
  if (listen_fd_ < 0)
    return;
  stopping_ = true;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) {
    // the loop also ends on the listener's close below
  }
  if (acceptor_.joinable())
    acceptor_.join();
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping the Links out releases mutex_ before their threads are joined.
    links.swap(links_);
  }
  // Every Link is shut down first so all their threads wind down together, before clear destroys
  // each Link and joins them.
  for (auto& link : links)
    link->Shutdown();
  links.clear();
  // The listener is closed only after the accept thread has been joined, so that thread never
  // polls a closed descriptor.
  close(listen_fd_);
  close(wake_fd_);
  listen_fd_ = -1;
  wake_fd_ = -1;
}

} // namespace vod::test
