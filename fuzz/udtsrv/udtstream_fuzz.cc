// A peer's UDT stream as the server reads it: bytes arrive in reads of
// varying size, complete message packets are taken off the front, and every
// NAT_REPLY is read for the address its sender announces. The first input
// byte picks the read sizes. Checks that extraction consumes exactly the
// packets' bytes and that buffering stays bounded until the stream is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/udtsrv/udterminal.h"
#include "engine/udtsrv/udtsrv.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/peeraddrinfo.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t step = 1 + data[0] % 64;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  vod::UDTTerminal terminal(vod::SocketAddress("127.0.0.1", 7100), vod::TerminalKind::kCommand);
  vod::CPeerAddrInfo own;
  own.global = vod::SocketAddress("203.0.113.9", 7100);
  size_t appended = 0;
  size_t consumed = 0;
  for (size_t at = 0; at < stream.size(); at += step) {
    const auto part = stream.subspan(at, std::min(step, stream.size() - at));
    terminal.AppendInput(part);
    appended += part.size();
    const bool cut = terminal.ExtractPackets([&](vod::PacketPtr packet) {
      consumed += packet->SerializedLength();
      if (packet->protocol() == vod::kProtoNat && packet->type() == vod::NAT_REPLY) {
        try {
          const vod::SocketAddress announced = vod::CUDTSrv::AnnouncedAddress(packet.get(), own);
          (void)announced;
          Check(packet->read_position() <= packet->length());
        } catch (const vod::CMyException&) {
          Check(packet->Remaining() < 26);
        }
      }
    });
    // A header announcing more than the largest peer packet ends the stream
    // before its bytes are buffered: nothing more is read from it.
    if (cut)
      return 0;
    Check(consumed + terminal.buffered_input() == appended);
    Check(terminal.input_capacity() <=
          vod::UDTTerminal::kMaxBufferedInput + vod::UDTTerminal::kMaxReadBytes);
  }
  return 0;
}
