// The engine's application record as the overlay's and the links' view of
// this engine.
#pragma once

#include "engine/core/p2p/localpeer.h"

namespace vod {

class CVodApp;

class CVodAppLocalPeer : public CLocalPeer {
public:
  // `app` (not owned) outlives this object.
  explicit CVodAppLocalPeer(CVodApp* app) : app_(app) {}

  PeerId identity() const override;
  CPeerAddrInfo own_address() const override;
  void AdoptTrackerView(const PeerId& identity, const CPeerAddrInfo& own) override;
  SocketAddress ChooseAddress(const CPeerAddrInfo& peer) const override;

private:
  CVodApp* app_;
};

} // namespace vod
