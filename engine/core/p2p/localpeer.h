// Who this engine is to the overlay and the partner links: its identity and
// its own address record, which a tracker's peer list may correct, and how it
// picks the address of a partner. The engine's application record stands
// behind it (CVodAppLocalPeer); tests give each engine one of its own.
#pragma once

#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class CLocalPeer {
public:
  virtual ~CLocalPeer() = default;
  // This engine's 16-byte identity. Any thread.
  virtual PeerId identity() const = 0;
  // This engine's own address record. Any thread.
  virtual CPeerAddrInfo own_address() const = 0;
  // The tracker's view of this engine (TRK_PEER_LIST): its identity for us
  // and our record as it sees it. Parts that say nothing (a zero identity, a
  // zero address) keep what we have. Engine thread.
  virtual void AdoptTrackerView(const PeerId& identity, const CPeerAddrInfo& own) = 0;
  // The address to use to reach `peer`. Any thread.
  virtual SocketAddress ChooseAddress(const CPeerAddrInfo& peer) const = 0;
};

} // namespace vod
