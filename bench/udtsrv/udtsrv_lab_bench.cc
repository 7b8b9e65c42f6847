// UDT throughput between two hosts of a network lab (udtprobe in each, the
// engine's UDT server with its 1024-byte send slices and packet framing)
// next to a plain TCP transfer over the same veth path, in the same run.
// Paths: two public hosts on the lab's bridge, and a home host behind a NAT
// router to a public host. Needs root. Prints MB/s (10^6 bytes per second).
//
//   udtsrv_lab_bench [--mib N] [--probe PATH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/base/socketaddress.h"
#include "tests/support/netlab/labprocess.h"
#include "tests/support/netlab/netlab.h"

namespace {

using Clock = std::chrono::steady_clock;
using vod::test::LabProcess;
using vod::test::NetLab;

// Measures how fast one run moves the same byte count between lab namespaces, first over UDT
// through two udtprobe processes and then over one plain TCP connection. main builds the lab once
// and, for each path, calls UdtTransfer and then TcpTransfer on it, so both transports share the
// same veth path. Each transfer returns elapsed seconds or a negative value, which main prints as
// 0.0 MB/s. kChunkBytes is the size of each bulk chunk the sender probe is asked to queue.
constexpr size_t kChunkBytes = 102400;

// Returns the text after "key=" up to the next space, or to the end of the line when no space
// follows; returns empty when the key is absent.
std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  if (at == std::string::npos)
    return "";
  const size_t start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

std::unique_ptr<LabProcess> StartProbe(NetLab* lab, const std::string& ns, const std::string& probe,
                                       const std::string& dir, const std::string& name) {
  auto p = std::make_unique<LabProcess>(
      lab, ns, std::vector<std::string>{probe},
      std::vector<std::string>{"TARSEL_UDT_PORT=7100", "TARSEL_REGISTRY_ROOT=" + dir + "/" + name},
      dir + "/" + name + ".log");
  // A probe counts as started only once it prints "@ ready"; otherwise the caller gets null.
  if (!p->ok() || !p->Expect("@ ready"))
    return nullptr;
  return p;
}

// Seconds from queuing `chunks` chunks at `from` until all arrived at `to`;
// negative on failure.
double UdtTransfer(NetLab* lab, const std::string& probe, const std::string& dir,
                   const std::string& from_ns, const std::string& to_ns, const std::string& to_ip,
                   size_t chunks) {
  auto sender = StartProbe(lab, from_ns, probe, dir, "udt-from");
  auto receiver = StartProbe(lab, to_ns, probe, dir, "udt-to");
  if (!sender || !receiver)
    return -1;
  // The receiver is open (no NAT): the sender connects straight to it.
  const std::string record = "L=" + to_ip + ":7100,G=" + to_ip + ":7100,P=0.0.0.0:0";
  // Each connection is confirmed by waiting for the receiver to log the matching packet before the
  // next step, so timing starts only after both links are up.
  if (!sender->Ask("join " + record, "@ ok") || !receiver->Expect("@ packet 22 22") ||
      !sender->Ask("datalink " + record, "@ ok") || !receiver->Expect("@ packet 22 54"))
    return -1;
  // The clock starts before the bulk command, so the time the sender takes to queue the chunks is
  // counted too.
  const auto start = Clock::now();
  if (!sender->Ask("bulk " + record + " " + std::to_string(chunks) + " " +
                       std::to_string(kChunkBytes),
                   "@ ok"))
    return -1;
  const auto deadline = start + std::chrono::minutes(5);
  // Polls the receiver's stats every 20 ms until its chunk count equals the requested one exactly;
  // after five minutes the transfer counts as failed.
  while (Clock::now() < deadline) {
    auto stats = receiver->Ask("stats", "@ stats");
    if (stats && Field(*stats, "chunks") == std::to_string(chunks))
      return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The same bytes over one TCP connection between the same namespaces.
double TcpTransfer(NetLab* lab, const std::string& from_ns, const std::string& to_ns,
                   const std::string& to_ip, uint64_t bytes) {
  // The listener is made through lab->Call in the receiving namespace, bound to port 9100 on any
  // address there; the descriptor it returns stays usable from this thread.
  const int listener = lab->Call(to_ns, [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    vod::SocketAddress(0, 9100).ToSockAddr(&a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  const int client = lab->Call(from_ns, [] { return ::socket(AF_INET, SOCK_STREAM, 0); });
  if (listener < 0 || client < 0)
    return -1;
  sockaddr_in to{};
  vod::SocketAddress(to_ip, 9100).ToSockAddr(&to);
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
    return -1;
  // The blocking accept comes after connect because the backlog of one already holds the finished
  // connection.
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  uint64_t received = 0;
  // Reads run on their own thread so that blocking sends never stall once the socket buffers fill.
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::recv(server, buf.data(), buf.size(), 0)) > 0)
      received += static_cast<uint64_t>(n);
  });
  const std::vector<char> block(1 << 16, 'x');
  const auto start = Clock::now();
  uint64_t sent = 0;
  while (sent < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
    // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE; any short or
    // failed send ends the loop.
    const ssize_t w = ::send(client, block.data(), n, MSG_NOSIGNAL);
    if (w <= 0)
      break;
    sent += static_cast<uint64_t>(w);
  }
  ::shutdown(client, SHUT_WR);
  // Shutting down the write side makes the reader's recv return 0 after the last byte, so joining
  // here stops the clock only once everything has arrived.
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(client);
  ::close(server);
  // A transfer that delivered fewer bytes than requested counts as failed.
  return received == bytes ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
  size_t mib = 50;
  std::string probe = UDTPROBE_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0)
      mib = static_cast<size_t>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--probe") == 0)
      probe = argv[i + 1];
  }
  std::string why;
  if (!NetLab::Available(&why)) {
    std::printf("udtsrv_lab_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  char dir[] = "/tmp/udtbench-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return 1;
  // Integer division drops any partial chunk: 50 MiB is 52428800 / 102400 = 512 chunks exactly,
  // while 1 MiB gives 10 chunks, that is 1024000 bytes.
  const size_t chunks = mib * 1024 * 1024 / kChunkBytes;
  const uint64_t bytes = static_cast<uint64_t>(chunks) * kChunkBytes;

  NetLab lab;
  const NetLab::Node* a = lab.AddPublicHost("a");
  const NetLab::Node* b = lab.AddPublicHost("b");
  const NetLab::Home* home = lab.AddHome("h");
  // Each host pointer is checked as well as lab.ok(), since both are dereferenced when the paths
  // are built.
  if (!lab.ok() || !a || !b || !home) {
    std::printf("udtsrv_lab_bench: lab could not be built\n");
    return 1;
  }
  struct Path {
    const char* name;
    std::string from_ns;
    std::string to_ns;
    std::string to_ip;
  } paths[] = {
      {"public -> public (bridge)", a->ns, b->ns, b->ip},
      {"home (NAT) -> public", home->host.ns, b->ns, b->ip},
  };
  std::printf("%zu chunks of %zu bytes (%.1f MB) per transfer\n", chunks, kChunkBytes,
              static_cast<double>(bytes) / 1e6);
  std::printf("%-28s %12s %12s\n", "path", "UDT MB/s", "TCP MB/s");
  for (const Path& p : paths) {
    const double udt = UdtTransfer(&lab, probe, dir, p.from_ns, p.to_ns, p.to_ip, chunks);
    const double tcp = TcpTransfer(&lab, p.from_ns, p.to_ns, p.to_ip, bytes);
    // MB/s is bytes / seconds / 10^6; for example, 52428800 bytes in 2 s prints 26.2.
    std::printf("%-28s %12.1f %12.1f\n", p.name,
                udt > 0 ? static_cast<double>(bytes) / udt / 1e6 : 0.0,
                tcp > 0 ? static_cast<double>(bytes) / tcp / 1e6 : 0.0);
  }
  std::printf("(UDT counts whole packets: 102400 data bytes plus 31 bytes of framing each)\n");
  return 0;
}
