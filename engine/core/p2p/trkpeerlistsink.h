// Where the tracker client delivers the candidate lists (TRK_PEER_LIST) it
// receives. The overlay manager implements it; until one is registered the
// lists are dropped.
#pragma once

#include "engine/wire/msgpacket.h"

namespace vod {

class CTrkPeerListSink {
public:
  virtual ~CTrkPeerListSink() = default;
  // One TRK_PEER_LIST (read position at the start of the payload). The sink
  // takes the packet. A reader error (CMyException) may escape: the tracker
  // client logs it and drops the packet. Main engine thread.
  virtual void OnPeerList(PacketPtr packet) = 0;
};

} // namespace vod
