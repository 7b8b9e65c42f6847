// tcpprobe: the engine's transports of a peer (UDT server with its raw
// datagram channel, tracker client, TCP client manager) on one engine
// thread, driven by line commands on standard input, for the network lab.
// Ports: TARSEL_UDT_PORT and TARSEL_TCP_PORT; identity under
// TARSEL_REGISTRY_ROOT. Every answer is one line starting with "@ ".
//
//   tracker IP:PORT            use this tracker                  -> @ ok
//   register                   TRK_STATUS to the tracker         -> @ ok | @ fail
//   info                       -> @ info local=IP:PORT global=IP:PORT
//   tcpsend L G P N            PEER_CHUNK_REQUEST(chunk N) over TCP to the
//                              partner with local L, global G, proxy P -> @ ok
//   quit                       -> @ bye
// Unprompted: "@ got TYPE INDEX from ADDRESS" for each partner-link packet
// received over TCP.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "engine/app/app.h"
#include "engine/base/messagehandler.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/platform/localips.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/udtsrv/udtsrv.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/partnerpacketsink.h"
#include "servers/common/endpointarg.h"

namespace vod {
namespace {

std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::printf("@ %s\n", line.c_str());
  std::fflush(stdout);
}

std::string Text(const SocketAddress& a) {
  return SocketAddress::IPToString(a.ip()) + ":" + std::to_string(a.port());
}

class PrintingSink : public CPartnerPacketSink {
public:
  void OnPacket(PacketPtr packet, const std::string& address, int) override {
    const uint8_t type = packet->type();
    const uint32_t index = packet->Remaining() >= 20 ? packet->ReadChunkKey().index : 0;
    Print("got " + std::to_string(type) + " " + std::to_string(index) + " from " + address);
  }
  void RequestRemoveLink(const std::string& address, bool) override {
    Print("linkgone " + address);
  }
};

// Runs `fn` on the engine thread and waits.
template <typename F> void OnEngine(Thread* engine, F fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  struct Task : MessageHandler {
    std::function<void()> fn;
    void OnMessage(Message*) override { fn(); }
  } task;
  task.fn = [&] {
    fn();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  };
  engine->Post(&task, 1);
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

int Run() {
  const Settings& settings = Settings::Get();
  ApplyLogSettings(settings);
  CVodApp app_record;
  app_record.InitIdentity(settings.registry_root, GetLocalIps().ips);
  auto engine = std::make_unique<Thread>();
  PrintingSink sink;
  TrafficMeter meter;
  auto udt = std::make_unique<CUDTSrv>(&app_record, Settings::Get().udt_port, &meter);
  if (!udt->Init(engine.get()))
    return 1;
  auto tcp = std::make_unique<CTcpClientMgr>(&app_record, Settings::Get().tcp_port, &meter);
  tcp->Init(engine.get());
  tcp->SetPartnerSink(&sink);
  auto tracker = std::make_unique<CTrkClient>(&app_record);
  tracker->Init(engine.get(), nullptr, udt.get(), tcp.get());
  engine->Start();
  app_record.SetUPNPInfo(false, "", 0);
  Print("ready udt=" + udt->port_text() + " tcp=" + std::to_string(tcp->port()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") {
      break;
    } else if (command == "tracker") {
      std::string text;
      words >> text;
      auto a = servers::ParseEndpointArg(text);
      if (a)
        tracker->SetTrackerAddress(a->IPToString(), a->port());
      Print(a ? "ok" : "fail");
    } else if (command == "register") {
      bool sent = false;
      OnEngine(engine.get(), [&] {
        CVodApp* app = &app_record;
        PacketPtr status = BuildTrkStatus(app->peer_id_bytes(), app->own_address(), {});
        sent = tracker->SendToTracker(status.get());
      });
      Print(sent ? "ok" : "fail");
    } else if (command == "info") {
      const CPeerAddrInfo own = app_record.own_address();
      Print("info local=" + Text(own.local) + " global=" + Text(own.global));
    } else if (command == "tcpsend") {
      std::string l, g, p;
      uint32_t index = 0;
      words >> l >> g >> p >> index;
      auto local = servers::ParseEndpointArg(l), global = servers::ParseEndpointArg(g),
           proxy = servers::ParseEndpointArg(p);
      if (!local || !global || !proxy) {
        Print("fail");
        continue;
      }
      CPeerAddrInfo partner;
      partner.local = *local;
      partner.global = *global;
      partner.proxy = *proxy;
      ChunkKey key;
      key.index = index;
      OnEngine(engine.get(), [&] { tcp->SendPacket(*BuildPeerChunkRequest(key), partner, false); });
      Print("ok");
    } else {
      Print("unknown " + command);
    }
  }
  engine->Stop();
  tracker->Close();
  tcp->Close();
  udt->Close();
  tracker.reset();
  tcp.reset();
  udt.reset();
  Print("bye");
  return 0;
}

} // namespace
} // namespace vod

int main() {
  return vod::Run();
}
