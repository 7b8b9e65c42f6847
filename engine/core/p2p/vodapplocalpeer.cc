/*
 * Answers each local-peer query by passing it to the application record: its identity, its own
 * address, adopting the tracker's view of both, and picking which address of a peer to use.
 */
#include "engine/core/p2p/vodapplocalpeer.h"

#include "engine/app/app.h"

namespace vod {

PeerId CVodAppLocalPeer::identity() const {
  return app_->peer_id_bytes();
}

CPeerAddrInfo CVodAppLocalPeer::own_address() const {
  return app_->own_address();
}

void CVodAppLocalPeer::AdoptTrackerView(const PeerId& identity, const CPeerAddrInfo& own) {
  app_->AdoptTrackerView(identity, own);
}

SocketAddress CVodAppLocalPeer::ChooseAddress(const CPeerAddrInfo& peer) const {
  return app_->ChooseAddress(peer);
}

} // namespace vod
