// The identity the tracker assigns a peer: a keyed MAC (HMAC-SHA256 cut to
// 16 bytes) of the UDP address (IPv4 and port) it sees the peer at. The peer
// learns it only from an answer sent to that address, so a report or request
// whose identity verifies for its source proves the sender receives there.
// That is what stops a forged source from being registered and then sent
// full peer lists, and what binds an identity to one address: the same
// identity never verifies from anywhere else. Nothing is stored per peer.
//
// Trackers that share an index must share the key, or each refuses the
// identities the other assigned.
//
// Any thread (const after construction). Holds the key: never log it.
#pragma once

#include <array>
#include <cstdint>
#include <nettle/hmac.h>

#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"

namespace vod::servers {

class AddressCookie {
public:
  static constexpr size_t kKeyBytes = 32;
  using Key = std::array<uint8_t, kKeyBytes>;

  explicit AddressCookie(const Key& key);

  // The identity assigned to a peer seen at `address`.
  PeerId For(const SocketAddress& address) const;
  // True when `id` is the identity assigned at `address` (compared in
  // constant time).
  bool Verify(const PeerId& id, const SocketAddress& address) const;

private:
  hmac_sha256_ctx keyed_; // the key's inner and outer states
};

} // namespace vod::servers
