// The tracker client's handling of what the tracker sends: arbitrary raw
// datagram bodies from the tracker in use, queued as the raw channel would
// and handled as on the engine thread; the candidate lists are read as the
// overlay reads them. NAT orders stop at the readers (no connection is
// opened). Input: repeated [len u16 LE][bytes]. Each datagram is taken as an
// answer to a request for the file its first 16 bytes name, so that the
// readers behind the answer check are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "engine/app/app.h"
#include "engine/base/byteorder.h"
#include "engine/base/thread.h"
#include "engine/base/threadmanager.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/core/p2p/trkpeerlistsink.h"
#include "engine/wire/msgbuilders.h"

namespace {

class ReadingSink : public vod::CTrkPeerListSink {
public:
  void OnPeerList(vod::PacketPtr p) override {
    p->ReadFileId();
    p->ReadPeerId();
    p->ReadPeerAddrInfo();
    while (p->Remaining() > 0) {
      p->ReadPeerId();
      p->ReadPeerAddrInfo();
    }
  }
};

const vod::SocketAddress kTracker(0x7F000001, 7000);

vod::CTrkClient* Client(vod::Thread* engine) {
  static vod::CTrkClient* client = [engine] {
    // Lives as long as the process, as the engine thread above it does.
    auto* c = new vod::CTrkClient(new vod::CVodApp());
    c->InitWithEndpoint(engine, nullptr, nullptr);
    static ReadingSink sink;
    c->SetPeerListSink(&sink);
    c->SetNatHandlersForTesting([](const vod::SocketAddress&) {}, [](const vod::CPeerAddrInfo&) {});
    c->SetTrackerAddress("127.0.0.1", 7000);
    while (c->tracker_address() != kTracker)
      std::this_thread::yield();
    return c;
  }();
  return client;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vod::Thread engine; // never started: its queue is drained here
  vod::ThreadManager::Instance()->SetCurrent(&engine);
  vod::CTrkClient* client = Client(&engine);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t len = vod::LoadLE16(data + pos);
    pos += 2;
    const size_t take = len < size - pos ? len : size - pos;
    if (take >= vod::kPacketHeaderBytes + sizeof(vod::FileId::bytes)) {
      vod::FileId file;
      std::memcpy(file.bytes.data(), data + pos + vod::kPacketHeaderBytes, file.bytes.size());
      client->ExpectAnswerForTesting(*vod::BuildTrkPeerRequest(file, {}, {}));
    }
    client->OnRawDatagram({data + pos, take}, kTracker);
    pos += take;
  }
  vod::Message msg;
  msg.handler = client;
  msg.message_id = vod::CTrkClient::kMsgInbound;
  client->OnMessage(&msg);
  engine.Clear(client);
  return 0;
}
