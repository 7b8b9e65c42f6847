// The tracker server's readers: arbitrary datagrams (raw header, then a
// message packet) from a few senders, with the clock moving, into a tracker
// with the memory index. Input: repeated [sender u8][clock step u8][len u16
// LE][bytes]; a record whose bytes start with "21"/"9" protocol numbers is
// taken whole, so every message type is reachable.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/base/byteorder.h"
#include "servers/tracker/memorypeerindex.h"
#include "servers/tracker/trackerserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 1'000'000;
  vod::servers::TrackerOptions options;
  options.max_peers = 5;
  options.timeouts.peer_ms = 2000;
  options.timeouts.file_ms = 5000;
  size_t sent = 0;
  vod::servers::TrackerServer server(
      std::make_unique<vod::servers::MemoryPeerIndex>(options.timeouts), options,
      [&sent](std::span<const uint8_t> bytes, const vod::SocketAddress&) { sent += bytes.size(); },
      [&now] { return now; });
  size_t pos = 0;
  while (pos + 4 <= size) {
    const uint8_t sender = data[pos];
    now += data[pos + 1] * 100;
    const size_t len = vod::LoadLE16(data + pos + 2);
    pos += 4;
    const size_t take = len < size - pos ? len : size - pos;
    server.OnDatagram({data + pos, take}, vod::SocketAddress(0x7F000001, 1000 + sender % 8));
    pos += take;
    if (sender & 0x80)
      server.Expire();
  }
  return 0;
}
