// The overlay's reading of candidate lists and gossip: the first input record
// is a TRK_PEER_LIST payload, every further one a PEER_GOSSIP payload after
// its FileId, from one of the engine's partner links; a timer pass runs at
// the end. Input: repeated [len u16 LE][payload].
#include <cstddef>
#include <cstdint>

#include "engine/base/byteorder.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"
#include "tests/engine/core/p2p/p2pfixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vod::test::TestEngine e;
  vod::FileId file;
  file.bytes.fill(1);
  e.cache.AddFile(file, 4, 5000, {1});
  vod::test::WantingSession session(file, &e.cache, &e.overlay);
  e.overlay.AddSession(&session);
  size_t pos = 0;
  bool first = true;
  while (pos + 2 <= size) {
    const size_t len = vod::LoadLE16(data + pos);
    pos += 2;
    const size_t take = len < size - pos ? len : size - pos;
    vod::PacketPtr packet =
        vod::CreatePacket(vod::kProtoPeer, first ? vod::TRK_PEER_LIST : vod::PEER_GOSSIP);
    packet->WriteBytes(data + pos, take);
    pos += take;
    try {
      if (first)
        e.overlay.OnPeerList(std::move(packet));
      else
        e.overlay.OnGossip(file, packet.get(), 1);
    } catch (const vod::CMyException&) {
    }
    first = false;
  }
  e.overlay.RunTimerForTesting(vod::COverlayMgr::kMsgPartnerTick);
  e.overlay.RunTimerForTesting(vod::COverlayMgr::kMsgWashOut);
  e.overlay.RemoveSession(&session);
  return 0;
}
