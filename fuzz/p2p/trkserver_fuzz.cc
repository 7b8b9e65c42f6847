// The tracker server's readers: arbitrary datagrams (raw header, then a
// message packet) from a few senders, with the clock moving, into a tracker
// with the memory index. Input: repeated [sender u8][clock step u8][len u16
// LE][bytes]; a record whose bytes start with "21"/"9" protocol numbers is
// taken whole, so every message type is reachable. Sixteen bytes of 0xC5 in
// a datagram stand for the identity the tracker assigned its sender, so that
// what only a proven sender reaches is reachable too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byteorder.h"
#include "servers/tracker/addresscookie.h"
#include "servers/tracker/memorypeerindex.h"
#include "servers/tracker/trackerserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 1'000'000;
  vod::servers::AddressCookie::Key key;
  key.fill(0x11);
  const vod::servers::AddressCookie cookie(key);
  vod::servers::TrackerOptions options;
  options.cookie_key = key;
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
    const vod::SocketAddress from(0x7F000001, 1000 + sender % 8);
    std::vector<uint8_t> datagram(data + pos, data + pos + take);
    const vod::PeerId assigned = cookie.For(from);
    for (size_t i = 0; i + assigned.size() <= datagram.size(); ++i) {
      if (std::all_of(datagram.begin() + i, datagram.begin() + i + 16,
                      [](uint8_t b) { return b == 0xC5; }))
        std::copy(assigned.begin(), assigned.end(), datagram.begin() + i);
    }
    server.OnDatagram(datagram, from);
    pos += take;
    if (sender & 0x80)
      server.Expire();
  }
  return 0;
}
