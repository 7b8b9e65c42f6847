// The TCP client manager's frame handling on an accepted connection: the
// input is cut into frames ([len u16 LE][bytes]) and handed over as the
// framed socket hands them, hello first or not; partner-link packets that
// get through are read as a link would take them.
#include <cstddef>
#include <cstdint>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/settings.h"
#include "engine/base/socketserver.h"
#include "engine/base/thread.h"
#include "engine/base/threadmanager.h"
#include "engine/base/trafficmeter.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/wire/partnerpacketsink.h"

namespace {

class ReadingSink : public vod::CPartnerPacketSink {
public:
  void OnPacket(vod::PacketPtr p, const std::string&, int) override {
    while (p->Remaining() > 0)
      p->ReadUInt8();
  }
  void RequestRemoveLink(const std::string&, bool) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vod::Thread engine; // never started: its queue is cleared here
  // The sockets check that they are used on their thread: this one.
  vod::ThreadManager::Instance()->SetCurrent(&engine);
  static ReadingSink sink;
  static vod::TrafficMeter meter;
  static vod::CVodApp app;
  static vod::CTcpClientMgr* mgr = [] {
    vod::Settings s = vod::Settings::Get();
    s.tcp_port = 0; // any free port
    vod::Settings::SetForTesting(s);
    auto* m = new vod::CTcpClientMgr(&app, vod::Settings::Get().tcp_port, &meter);
    m->Init(&engine);
    m->SetPartnerSink(&sink);
    return m;
  }();
  vod::CTcpClient* client = mgr->AdoptAccepted(
      engine.socketserver()->CreateAsyncSocket(SOCK_STREAM), vod::SocketAddress(0x7F000001, 1));
  size_t pos = 0;
  while (pos + 2 <= size && client != nullptr) {
    const size_t len = vod::LoadLE16(data + pos);
    pos += 2;
    const size_t take = len < size - pos ? len : size - pos;
    mgr->OnClientFrame(client, reinterpret_cast<const char*>(data + pos), take);
    pos += take;
  }
  // Whatever was filed or disposed goes now.
  mgr->Close();
  mgr->Init(&engine);
  engine.Clear(nullptr);
  return 0;
}
