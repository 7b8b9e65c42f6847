/*
 * Records what this engine sends to the tracker so that each answer is taken only against a recent
 * request, all under one mutex. OnSent counts refreshes, reports and per-file peer requests with
 * the tick of the last one. TakePeerList and TakeAddress each use up one count while it is still
 * within the answer window. Clear drops everything. Counts stop at kMaxOutstanding, and the
 * per-file map stays at kMaxFiles by evicting the entry sent longest ago.
 */
#include "engine/core/p2p/trkanswerbinder.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/ticks.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/msgtypes.h"

namespace vod {

// Only an age from 0 to kAnswerWindowMs counts; a negative age does not. Example: sent at 1000 and
// now 31000 gives age 30000, still within; at 31001 it is out.
bool CTrkAnswerBinder::Within(uint32_t sent, uint32_t now) {
  const int32_t age = TimeDiff(now, sent);
  return age >= 0 && age <= static_cast<int32_t>(kAnswerWindowMs);
}

void CTrkAnswerBinder::OnSent(const CMsgPacket& packet, uint32_t now) {
  if (packet.protocol() != kProtoTracker)
    return;
  const uint8_t type = packet.type();
  // Every message that refreshes this peer at the tracker may bring its
  // address back.
  if (type != TRK_FILE_LIST && type != TRK_FILE_ADD && type != TRK_STATUS &&
      type != TRK_PEER_REQUEST)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Every tracked type refreshes this peer, so each may earn one TRK_ADDRESS. This count is capped
  // but not reset on expiry; TakeAddress refuses it by the tick instead.
  refreshes_.count = std::min(refreshes_.count + 1, kMaxOutstanding);
  refreshes_.sent = now;
  if (type != TRK_PEER_REQUEST) {
    // Reports (every tracked type but a peer request) restart their count once the last one has
    // left the window, so old reports cannot keep a zero-FileId list acceptable.
    if (!Within(reports_.sent, now))
      reports_.count = 0;
    reports_.count = std::min(reports_.count + 1, kMaxOutstanding);
    reports_.sent = now;
    return;
  }
  // A request too short to hold a FileId counts only as a refresh.
  if (packet.payload().size() < sizeof(FileId::bytes))
    return;
  FileId file;
  std::memcpy(file.bytes.data(), packet.payload().data(), file.bytes.size());
  // With the map full and the file new, the entry with the greatest age goes; min_element with a
  // greater-than comparison yields that oldest one.
  if (peer_requests_.size() >= kMaxFiles && peer_requests_.count(file) == 0) {
    auto oldest = std::min_element(
        peer_requests_.begin(), peer_requests_.end(), [now](const auto& a, const auto& b) {
          return TimeDiff(now, a.second.sent) > TimeDiff(now, b.second.sent);
        });
    peer_requests_.erase(oldest);
  }
  Outstanding& asked = peer_requests_[file];
  if (!Within(asked.sent, now))
    asked.count = 0; // what was asked before has expired
  asked.count = std::min(asked.count + 1, kMaxOutstanding);
  asked.sent = now;
  // Reset first, so a request carrying no identity after the file leaves the zero PeerId.
  asked.as = PeerId{};
  const std::span<const uint8_t> payload = packet.payload();
  if (payload.size() >= file.bytes.size() + asked.as.size())
    std::memcpy(asked.as.data(), payload.data() + file.bytes.size(), asked.as.size());
}

bool CTrkAnswerBinder::TakePeerList(const FileId& file, uint32_t now, PeerId* asked_as) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peer_requests_.find(file);
  // An expired entry is dropped before the lookup decides, so a stale request neither answers nor
  // lingers.
  if (it != peer_requests_.end() && !Within(it->second.sent, now)) {
    peer_requests_.erase(it);
    it = peer_requests_.end();
  }
  // Only the zero FileId falls back to reports; a list for a file never asked, or asked too long
  // ago, is refused.
  if (it == peer_requests_.end()) {
    // The tracker's answer to a report it did not take.
    if (file != FileId{} || reports_.count == 0 || !Within(reports_.sent, now))
      return false;
    --reports_.count;
    if (asked_as != nullptr)
      *asked_as = PeerId{};
    return true;
  }
  if (asked_as != nullptr)
    *asked_as = it->second.as;
  // One list per counted request; the entry goes with its last count.
  if (--it->second.count == 0)
    peer_requests_.erase(it);
  return true;
}

bool CTrkAnswerBinder::TakeAddress(uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refreshes_.count == 0 || !Within(refreshes_.sent, now))
    return false;
  --refreshes_.count;
  return true;
}

void CTrkAnswerBinder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_requests_.clear();
  // A default Outstanding zeroes count, tick and identity alike.
  refreshes_ = Outstanding{};
  reports_ = Outstanding{};
}

} // namespace vod
