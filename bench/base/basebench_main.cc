// Runtime base throughput, printed as figures:
//  1. messages per second posted by one thread and dispatched by another;
//  2. framed echo over loopback through an AsyncTCPSocket on a Thread,
//     against a plain blocking-socket echo thread, with the same client.
//
// Usage: vod_bench_base [total MiB per echo run, default 256]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/base/asyncsocket.h"
#include "engine/base/asynctcpsocket.h"
#include "engine/base/byteorder.h"
#include "engine/base/messagehandler.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"

namespace vod {
namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, which cannot jump when the wall clock is changed.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- 1. message loop -------------------------------------------------------

class CountingHandler : public MessageHandler {
public:
  explicit CountingHandler(uint64_t expected) : expected_(expected) {}
  // Runs on the consumer's loop thread, so count_ needs no lock. The equality test fires exactly
  // once, on the expected-th message. done_ is set under mutex_ so WaitDone cannot miss the
  // notify.
  void OnMessage(Message*) override {
    if (++count_ == expected_) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      cv_.notify_all();
    }
  }
  // The predicate covers spurious wakeups, and the case where done_ was already set before the
  // wait began.
  void WaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }

private:
  const uint64_t expected_;
  uint64_t count_ = 0; // loop thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_; written by the loop thread and read by the waiting thread.
  bool done_ = false;
};

// The clock runs from the first Post to the last dispatch, so the figure covers posting and
// handling together. For example, 2,000,000 messages in 0.5 s prints 4000000 msg/s.
void BenchMessageLoop() {
  constexpr uint64_t kMessages = 2000000;
  Thread consumer;
  consumer.Start();
  CountingHandler handler(kMessages);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < kMessages; ++i)
    consumer.Post(&handler, 1);
  handler.WaitDone();
  const double secs = SecondsSince(start);
  // Stopped only after WaitDone, so every posted message has been handled before the loop ends.
  consumer.Stop();
  std::printf("message loop: %llu messages across two threads in %.3f s = %.0f msg/s\n",
              static_cast<unsigned long long>(kMessages), secs, kMessages / secs);
}

// ---- 2. framed echo --------------------------------------------------------

int ListenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0 so the kernel picks a free one; getsockname below reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  listen(fd, 4);
  *port = ntohs(sin.sin_port);
  return fd;
}

// Any connect failure ends the whole benchmark, since no figure could be measured without the
// connection.
int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Returns false on EOF (0) or error. This is how the blocking server's loop ends once the client
// closes.
bool ReadAll(int fd, char* p, size_t len) {
  while (len > 0) {
    const ssize_t n = recv(fd, p, len, 0);
    if (n <= 0)
      return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The same client for both servers: a writer thread sends `frames` frames of
// `size` bytes while this thread reads the echoes. Returns seconds.
double RunClient(uint16_t port, size_t size, size_t frames) {
  const int fd = ConnectLoopback(port);
  // Each frame is a 4-byte big-endian length followed by the payload. For size 1024 the frame is
  // 1028 bytes.
  std::string frame(4 + size, 'e');
  StoreBE32(frame.data(), static_cast<uint32_t>(size));
  const auto start = Clock::now();
  // Sending runs on its own thread so writes and echo reads overlap. If one thread wrote
  // everything first, a blocking echo stalled writing back could stop reading, and both sides
  // would block.
  std::thread writer([&] {
    for (size_t i = 0; i < frames; ++i)
      WriteAll(fd, frame.data(), frame.size());
  });
  std::string in(frame.size(), '\0');
  for (size_t i = 0; i < frames; ++i) {
    if (!ReadAll(fd, in.data(), in.size())) {
      std::fprintf(stderr, "echo ended early at frame %zu\n", i);
      break;
    }
  }
  // The clock stops when the last echo arrives, before the join. A short echo still returns the
  // time up to the break.
  const double secs = SecondsSince(start);
  writer.join();
  // Closed only after the join, because the writer thread uses fd until then.
  close(fd);
  return secs;
}

// A plain blocking echo: read a frame, write it back.
double BlockingEcho(size_t size, size_t frames) {
  uint16_t port = 0;
  const int lfd = ListenLoopback(&port);
  std::thread server([lfd] {
    const int fd = accept(lfd, nullptr, nullptr);
    std::vector<char> buf;
    char header[4];
    while (ReadAll(fd, header, 4)) {
      const uint32_t len = LoadBE32(header);
      // The header is copied in front of the payload so a single WriteAll echoes the whole frame.
      buf.resize(4 + len);
      std::copy(header, header + 4, buf.begin());
      if (!ReadAll(fd, buf.data() + 4, len) || !WriteAll(fd, buf.data(), buf.size()))
        break;
    }
    close(fd);
  });
  // Listen already ran, so the client's connect queues in the backlog until the server thread
  // accepts it.
  const double secs = RunClient(port, size, frames);
  // The join can complete because RunClient closed its socket, which makes the server's ReadAll
  // fail.
  server.join();
  close(lfd);
  return secs;
}

// Echo through an AsyncTCPSocket on a Thread's loop.
class EchoServer : public HasSlots {
public:
  explicit EchoServer(Thread* thread) : thread_(thread) {}
  uint16_t Listen() {
    listener_ = thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
    listener_->Bind(SocketAddress(0x7F000001, 0));
    listener_->Listen(4);
    listener_->SignalReadEvent.Connect(this, &EchoServer::OnAccept);
    return listener_->GetLocalAddress().port();
  }
  // Drops the connection before the listener. AsyncEcho calls this on the loop thread, before
  // Stop.
  void Reset() {
    conn_.reset();
    listener_.reset();
  }

private:
  // Each accept replaces conn_, so only the latest connection is served; the client opens just
  // one.
  void OnAccept(AsyncSocket* s) {
    auto accepted = s->Accept(nullptr);
    if (!accepted)
      return;
    conn_ = std::make_unique<AsyncTCPSocket>(std::move(accepted), thread_, &meter_);
    conn_->SignalReadPacket.Connect(this, &EchoServer::OnPacket);
  }
  // Each packet is sent back as delivered, on the socket that delivered it.
  void OnPacket(const char* data, size_t len, const SocketAddress&, AsyncTCPSocket* s) {
    s->Send(data, len);
  }

  Thread* thread_;
  // Counts as the engine's meter does, so the figure includes that cost.
  TrafficMeter meter_;
  std::unique_ptr<AsyncSocket> listener_;
  std::unique_ptr<AsyncTCPSocket> conn_;
};

class Runner : public MessageHandler {
public:
  using Task = TypedMessageData<std::function<void()>>;
  // Unwraps the Task and calls its function on the thread that dispatches the message.
  void OnMessage(Message* msg) override { static_cast<Task*>(msg->data.get())->data()(); }
  // Runs `f` on `thread` and waits for it.
  void Run(Thread* thread, std::function<void()> f) {
    // These live on Run's stack. The closure may use them by reference because Run returns only
    // after the closure has set done.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    thread->Post(this, 0, std::make_unique<Task>([&] {
                   f();
                   std::lock_guard<std::mutex> lock(m);
                   done = true;
                   cv.notify_all();
                 }));
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
};

double AsyncEcho(size_t size, size_t frames) {
  Thread loop;
  loop.Start();
  Runner runner;
  EchoServer server(&loop);
  uint16_t port = 0;
  // port is written on the loop thread and read here only after Run has waited for that write.
  runner.Run(&loop, [&] { port = server.Listen(); });
  const double secs = RunClient(port, size, frames);
  runner.Run(&loop, [&] { server.Reset(); });
  loop.Stop();
  return secs;
}

void BenchEcho(size_t total_mib) {
  const size_t sizes[] = {1024, 16384, 102400};
  std::printf("framed echo over loopback, %zu MiB each way per run:\n", total_mib);
  std::printf("%10s %16s %16s %8s\n", "frame", "AsyncTCPSocket", "blocking", "ratio");
  for (size_t size : sizes) {
    const size_t frames = total_mib * 1024 * 1024 / size;
    const double async_secs = AsyncEcho(size, frames);
    const double blocking_secs = BlockingEcho(size, frames);
    const double mib = static_cast<double>(frames * size) / (1024 * 1024);
    // The ratio is blocking time over async time; a value above 1 means AsyncTCPSocket was faster.
    std::printf("%10zu %11.1f MiB/s %11.1f MiB/s %8.2f\n", size, mib / async_secs,
                mib / blocking_secs, blocking_secs / async_secs);
  }
}

} // namespace
} // namespace vod

int main(int argc, char** argv) {
  const size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  vod::BenchMessageLoop();
  vod::BenchEcho(total_mib == 0 ? 256 : total_mib);
  return 0;
}
