// How the partner links reach their peers: over the UDT server or the TCP
// client manager, with the address key each transport files a peer's
// connection under (a link is keyed the same way, so the packets a transport
// hands up find their link). CEngineTransports is the engine's; tests give a
// loopback of their own.
#pragma once

#include <string>

#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class CPartnerTransport {
public:
  virtual ~CPartnerTransport() = default;
  // The key ("a.b.c.d:port") under which `transport` (kLinkTransportTcp or
  // kLinkTransportUdt) files its connection to `partner`. Engine thread.
  virtual std::string KeyFor(int transport, const CPeerAddrInfo& partner) const = 0;
  // Queues `packet` for `partner`; false when it was dropped (no connection
  // of that kind and none can be started for this packet). Does not take the
  // packet. Engine thread.
  virtual bool Send(int transport, const CMsgPacket& packet, const CPeerAddrInfo& partner) = 0;
  // Closes the connection filed under `key`. Engine thread.
  virtual void Drop(int transport, const std::string& key) = 0;
};

} // namespace vod
