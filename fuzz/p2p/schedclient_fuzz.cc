// The schedule client's answer reader and the schedule server's request
// reader: each input is one datagram given to both (the client as if from
// the server it asked), and its text is also read as a schedule file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/app/app.h"
#include "engine/base/thread.h"
#include "engine/core/p2p/schedulesrv.h"
#include "engine/core/p2p/trkclient.h"
#include "servers/schedule/scheduleconfig.h"
#include "servers/schedule/scheduleserver.h"

namespace {

const vod::SocketAddress kServer(0x7F000001, 9); // discard: nothing answers

vod::CScheduleSrv* Client() {
  static vod::Thread engine; // never started
  static vod::CScheduleSrv* client = [] {
    // All live as long as the process; the tracker client is never started.
    auto* app = new vod::CVodApp();
    auto* c = new vod::CScheduleSrv(new vod::CTrkClient(app), app);
    c->Init(&engine, "/dev/null");
    c->Request(kServer, 1);
    return c;
  }();
  return client;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One answer is taken per request: ask again (a new channel each time, so
  // that an answered one does not stop the asking) once the last was answered.
  static uint32_t channel = 1;
  if (Client()->state() == vod::CScheduleSrv::kAnswered)
    Client()->Request(kServer, ++channel);
  Client()->OnDatagramForTesting(reinterpret_cast<const char*>(data), size, kServer);

  static vod::servers::ScheduleConfig config = [] {
    vod::servers::ScheduleConfig c;
    std::string error;
    c.Parse("1 1.2.3.4:7000 5.6.7.8:80\n* 1.1.1.1:1\n", &error);
    return c;
  }();
  vod::servers::ScheduleServer server(&config,
                                      [](std::span<const uint8_t>, const vod::SocketAddress&) {});
  server.OnDatagram({data, size}, vod::SocketAddress(0x7F000001, 5000));

  vod::servers::ScheduleConfig parsed;
  std::string error;
  parsed.Parse(std::string(reinterpret_cast<const char*>(data), size), &error);
  return 0;
}
