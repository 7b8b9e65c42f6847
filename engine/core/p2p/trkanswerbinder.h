// Which tracker answers this engine is waiting for. The tracker's messages
// carry no nonce; the one field of a request it echoes is the FileId of
// TRK_PEER_REQUEST, which TRK_PEER_LIST repeats. So a candidate list is taken
// only for a file asked about lately, one list per request, and TRK_ADDRESS
// (sent after a report or a request refreshed this peer) only while such a
// refresh is recent and has not had its answer yet. A TRK_PEER_LIST for the
// zero FileId is how the tracker answers a report it does not take (it
// tells the identity to report under), so one is taken per recent report. A host that can forge the
// tracker's address is thereby limited to racing real answers.
//
// Thread-safe: sends are noted on the caller's thread, answers are taken on
// the engine thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "engine/wire/fileid.h"
#include "engine/wire/msgpacket.h"

namespace vod {

class CTrkAnswerBinder {
public:
  // How long after its request an answer is still taken.
  static constexpr uint32_t kAnswerWindowMs = 30000;
  // Requests counted per file (and refreshes counted), so that a burst of
  // requests cannot open the door wide.
  static constexpr uint32_t kMaxOutstanding = 8;
  // Files with an outstanding request; past it the one asked longest ago goes.
  static constexpr size_t kMaxFiles = 1024;

  // Notes a packet sent to the tracker at tick `now` (ms). Packets that are
  // not tracker messages, or ask for nothing, are ignored. Any thread.
  void OnSent(const CMsgPacket& packet, uint32_t now);
  // True, using up one request, when a TRK_PEER_LIST for `file` arriving at
  // `now` answers a request (for the zero FileId: a request or a report)
  // sent within the window. *asked_as (optional) gets the identity the last
  // request for the file carried (zero for a report). Any thread.
  bool TakePeerList(const FileId& file, uint32_t now, PeerId* asked_as = nullptr);
  // True, using up one refresh, when a TRK_ADDRESS arriving at `now` follows
  // a report or request sent within the window. Any thread.
  bool TakeAddress(uint32_t now);
  // Forgets every request (the tracker changed: its predecessor's answers
  // are not this one's). Any thread.
  void Clear();

private:
  struct Outstanding {
    uint32_t count = 0;
    uint32_t sent = 0; // tick of the last request
    PeerId as{};       // the identity the last request carried
  };
  static bool Within(uint32_t sent, uint32_t now);

  std::mutex mutex_;
  std::map<FileId, Outstanding> peer_requests_; // guarded by mutex_
  Outstanding refreshes_;                       // guarded by mutex_
  Outstanding reports_;                         // guarded by mutex_
};

} // namespace vod
