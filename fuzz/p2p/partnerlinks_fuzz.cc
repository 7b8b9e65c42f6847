// The partner links' handling of what peers send: protocol-22 packets from a
// few peer addresses, handled as on the engine thread by an engine that plays
// one file (so requests, joins, data and gossip all reach their handlers),
// with a tick now and then. Input: repeated [peer u8][len u16 LE][packet].
#include <cstddef>
#include <cstdint>

#include "engine/base/byteorder.h"
#include "engine/wire/packetpool.h"
#include "tests/engine/core/p2p/p2pfixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kPeers[] = {"198.51.100.1:7000", "198.51.100.2:7000", "203.0.113.114:8100",
                                 "not an address"};
  vod::test::TestEngine e;
  vod::FileId file;
  file.bytes.fill(1);
  e.cache.AddFile(file, 4, 5000, {1});
  vod::test::WantingSession session(file, &e.cache, &e.overlay);
  e.overlay.AddSession(&session);
  size_t pos = 0;
  uint32_t now = 1000;
  while (pos + 3 <= size) {
    const char* peer = kPeers[data[pos] % 4];
    const size_t len = vod::LoadLE16(data + pos + 1);
    pos += 3;
    const size_t take = len < size - pos ? len : size - pos;
    vod::PacketPtr packet = vod::ParsePacket({data + pos, take});
    pos += take;
    if (packet != nullptr)
      e.links.OnPacket(std::move(packet), peer, vod::kLinkTransportTcp);
    e.links.HandleInbound();
    if ((data[pos - take - 3] & 0x80) != 0)
      e.links.TickAt(now += 7000);
  }
  e.overlay.RemoveSession(&session);
  return 0;
}
