// Where the UDT server delivers what belongs to the partner links: protocol-22
// packets received on a terminal, and requests to drop the link of an address
// whose connection failed. Implemented by the partner link manager.
#pragma once

#include <string>

#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"

namespace vod {

// Transport numbers of a partner link.
inline constexpr int kLinkTransportTcp = 1;
inline constexpr int kLinkTransportUdt = 2;

class CPartnerPacketSink {
public:
  virtual ~CPartnerPacketSink() = default;

  // One protocol-22 packet from the peer at `address_text` ("a.b.c.d:port")
  // over `transport`. The sink takes the packet. Runs on the UDT loop thread
  // with the server's terminal lock held: queue and post, never call back into
  // CUDTSrv from here.
  virtual void OnPacket(PacketPtr packet, const std::string& address_text, int transport) = 0;

  // The UDT connection to `address_text` is gone (or could not be made): drop
  // the link of that address; with `only_if_never_heard` only when nothing
  // has been received on it yet. Runs on the UDT loop thread or the connect
  // work thread, possibly with the terminal lock held: queue and post.
  virtual void RequestRemoveLink(const std::string& address_text, bool only_if_never_heard) = 0;

  // The connection filed under `old_key` now belongs to `new_address` (the
  // peer announced itself with NAT_REPLY), so its packets arrive under the
  // new key. Same threads and rules as RequestRemoveLink.
  virtual void OnRekey(const std::string& old_key, const SocketAddress& new_address) {
    (void)old_key;
    (void)new_address;
  }
};

} // namespace vod
