/*
 * Derives a peer identity as a truncated HMAC-SHA256 of the six address bytes, and verifies an
 * identity by deriving it again.
 */
#include "servers/tracker/addresscookie.h"

#include <nettle/memops.h>

#include "engine/base/byteorder.h"

namespace vod::servers {

AddressCookie::AddressCookie(const Key& key) {
  hmac_sha256_set_key(&keyed_, key.size(), key.data());
}

PeerId AddressCookie::For(const SocketAddress& address) const {
  uint8_t message[6];
  StoreBE32(message, address.ip());
  StoreBE16(message + 4, address.port());
  // Copying the keyed context reuses the key setup and leaves keyed_ untouched, so For stays
  // const.
  hmac_sha256_ctx ctx = keyed_;
  hmac_sha256_update(&ctx, sizeof(message), message);
  PeerId id;
  hmac_sha256_digest(&ctx, id.size(), id.data());
  return id;
}

bool AddressCookie::Verify(const PeerId& id, const SocketAddress& address) const {
  const PeerId expected = For(address);
  return memeql_sec(id.data(), expected.data(), id.size()) != 0;
}

} // namespace vod::servers
