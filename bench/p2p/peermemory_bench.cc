// The engine's memory under a crowd of hostile peers: N connections to the
// TCP peer port, each greeting and then sending the largest frame it can,
// never finishing it. Two crowds: one announcing the largest frame the old
// framing took (64 MiB), one announcing the largest peer packet (what the
// limit lets through) and stopping one byte short. For each, prints the bytes
// the crowd pushed into the engine's port (the reference: what unbounded
// buffers would hold), the bytes the engine holds for peers by its own count,
// the growth of its resident memory, and the connections it kept.
//
//   peermemory_bench [--connections N] [--seconds S]
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/peerbytebudget.h"
#include "tests/engine/base/rawsocket.h"
#include "tests/support/runon.h"

namespace {

using namespace vod;

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

std::string Hello(uint16_t port) {
  CPeerAddrInfo claim;
  claim.local = claim.global = SocketAddress(0x7F000001, port);
  std::vector<uint8_t> bytes;
  BuildTcpHello(claim)->Serialize(&bytes);
  return test::Frame(std::string(bytes.begin(), bytes.end()));
}

struct Figures {
  size_t pushed = 0;
  size_t held = 0;
  size_t resident_growth = 0;
  size_t kept = 0;
};

Figures RunCrowd(CTcpClientMgr* mgr, Thread* thread, CPeerByteBudget* budget, int connections,
                 uint32_t announced, double seconds) {
  const size_t resident_before = ResidentBytes();
  Figures f;
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    const int fd = test::RawConnect(mgr->port());
    if (fd < 0)
      continue;
    std::string start = Hello(static_cast<uint16_t>(20000 + i));
    std::string header(11, '\0');
    StoreBE32(header.data(), announced);
    StoreLE16(header.data() + 4, kProtoPeer);
    header[6] = static_cast<char>(PEER_CHUNK_DATA);
    StoreLE32(header.data() + 7, announced - 7);
    start += header;
    test::WriteAll(fd, start);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
    // Let the engine take the connections in as they come (its backlog is
    // small).
    if (i % 4 == 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Pump frame bytes as fast as each socket takes them, stopping one byte
  // short of the announced frame.
  std::vector<size_t> sent(fds.size(), 0);
  const std::vector<char> block(65536, '\xAB');
  const size_t most = announced - 7 - 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] >= most)
        continue;
      const size_t n = std::min(block.size(), most - sent[i]);
      const ssize_t w = send(fds[i], block.data(), n, MSG_NOSIGNAL);
      if (w > 0)
        sent[i] += static_cast<size_t>(w);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a budget pass or two
  for (size_t s : sent)
    f.pushed += s;
  test::RunOn(thread, [&] {
    mgr->EnforceBudget();
    f.kept = mgr->client_count() + mgr->ungreeted_count();
  });
  f.held = budget->total();
  const size_t resident_after = ResidentBytes();
  f.resident_growth = resident_after > resident_before ? resident_after - resident_before : 0;
  for (int fd : fds)
    close(fd);
  return f;
}

void Print(const char* crowd, const Figures& f) {
  const double mib = 1024.0 * 1024.0;
  std::printf("%-34s pushed %8.1f MiB   held %6.1f MiB   RSS +%6.1f MiB   kept %zu\n", crowd,
              static_cast<double>(f.pushed) / mib, static_cast<double>(f.held) / mib,
              static_cast<double>(f.resident_growth) / mib, f.kept);
}

} // namespace

int main(int argc, char** argv) {
  int connections = 500;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--connections") == 0)
      connections = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[i + 1]);
  }
  Settings s = Settings::Get();
  s.tcp_port = test::ClosedPort(SOCK_STREAM);
  Settings::SetForTesting(s);
  CVodApp app;
  CPeerByteBudget budget;
  TrafficMeter meter;
  Thread thread;
  thread.Start();
  std::unique_ptr<CTcpClientMgr> mgr;
  test::RunOn(&thread, [&] {
    mgr = std::make_unique<CTcpClientMgr>(&app, Settings::Get().tcp_port, &meter);
    mgr->SetByteBudget(&budget);
    mgr->Init(&thread);
  });
  std::printf("%d hostile connections for %.0f s each crowd; byte budget %.0f MiB\n", connections,
              seconds, static_cast<double>(budget.limit()) / (1024.0 * 1024.0));
  Print("frames announcing 64 MiB:",
        RunCrowd(mgr.get(), &thread, &budget, connections, 64u * 1024 * 1024, seconds));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Print("frames announcing the peer limit:",
        RunCrowd(mgr.get(), &thread, &budget, connections,
                 static_cast<uint32_t>(kMaxPeerPacketBytes), seconds));
  test::RunOn(&thread, [&] { mgr.reset(); });
  thread.Stop();
  return 0;
}
