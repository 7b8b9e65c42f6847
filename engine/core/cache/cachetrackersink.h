// Where the cache manager's tracker messages go (TRK_FILE_ADD,
// TRK_FILE_REMOVE, TRK_FILE_LIST, TRK_STATUS, TRK_LEAVE). The tracker client
// implements it; until one is registered nothing is sent.
#pragma once

namespace vod {

class CMsgPacket;

class CacheTrackerSink {
public:
  virtual ~CacheTrackerSink() = default;
  // Sends one packet to the tracker. The packet stays the caller's. False when
  // it could not be sent now (no tracker address yet, no UPnP report...).
  // Main engine thread.
  virtual bool SendToTracker(CMsgPacket* packet) = 0;
};

} // namespace vod
