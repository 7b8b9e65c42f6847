// Datagrams reaching the engine's P2P port: the kernel filter's verdict (an
// interpretation of the same classic BPF program, where a load past the end
// yields "UDT") must agree with the user-space test, and every datagram taken
// as raw reaches the receiver without its header and parses or is dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/base/byteorder.h"
#include "engine/udtsrv/rawdatagramcc.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/rawdatagram.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

// ld [0]; and #0x7fff0000; jne #0x004d0000, udt; ld [12];
// jset #0x80000000, raw, udt; raw: ret #1; udt: ret #0
int FilterVerdict(std::span<const uint8_t> d) {
  if (d.size() < 4)
    return 0;
  if ((vod::LoadBE32(d.data()) & 0x7fff0000u) != 0x004d0000u)
    return 0;
  if (d.size() < 16)
    return 0;
  return (vod::LoadBE32(d.data() + 12) & 0x80000000u) != 0 ? 1 : 0;
}

class Receiver : public vod::CRawDatagramReceiver {
public:
  void OnRawDatagram(std::span<const uint8_t> message, const vod::SocketAddress&) override {
    ++calls;
    length = message.size();
    vod::PacketPtr packet = vod::ParsePacket(message);
    if (packet)
      Check(packet->SerializedLength() <= message.size());
  }
  int calls = 0;
  size_t length = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const bool raw = vod::IsRawDatagram(datagram);
  Check(raw == (FilterVerdict(datagram) == 1));
  Receiver receiver;
  vod::CRawDatagramCC endpoint(-1, 1);
  Check(endpoint.SetReceiver(&receiver));
  endpoint.OnRawPacket(datagram, vod::SocketAddress("198.51.100.7", 7100));
  Check(receiver.calls == (raw ? 1 : 0));
  if (raw)
    Check(receiver.length == size - vod::kRawHeaderBytes);
  return 0;
}
