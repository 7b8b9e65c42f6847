/*
 * Answers each SCHED_REQUEST datagram with a SCHED_RESPONSE built from the ScheduleConfig entry
 * for the requested channel. The answer goes back to the requester through the Sender callback,
 * and each outcome is counted in stats_. The loop calls OnDatagram once per datagram; nothing is
 * kept between requests.
 */
#include "servers/schedule/scheduleserver.h"

#include <vector>

#include "engine/base/logging.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"

namespace vod::servers {

ScheduleServer::ScheduleServer(const ScheduleConfig* config, Sender sender)
    : config_(config), sender_(std::move(sender)) {}

void ScheduleServer::OnDatagram(std::span<const uint8_t> datagram, const SocketAddress& from) {
  PacketPtr request = ParsePacket(datagram);
  if (request == nullptr || request->protocol() != kProtoSchedule ||
      request->type() != SCHED_REQUEST || from.ip() == 0 || from.port() == 0) {
    ++stats_.dropped;
    return;
  }
  // The DNS field is read only to keep the channel id at its position, and it appears only in the
  // verbose log.
  uint32_t dns = 0;
  uint32_t channel = 0;
  try {
    dns = request->ReadIPv4();
    channel = request->ReadUInt32();
  } catch (const CMyException&) {
    ++stats_.dropped;
    return;
  }
  const ScheduleEntry* entry = config_->Find(channel);
  if (entry == nullptr) {
    // Unknown channels get no reply at all; only this info line and the counter record them.
    LOG(LS_INFO) << "no schedule for channel " << channel << " asked by " << from.ToString();
    ++stats_.unknown_channel;
    return;
  }
  PacketPtr answer = CreatePacket(kProtoSchedule, SCHED_RESPONSE);
  answer->WriteIPv4(entry->tracker.ip());
  answer->WriteUInt16(entry->tracker.port());
  // No count precedes the cache servers. They follow the tracker in the file's order, and the
  // reader takes addresses until the payload ends.
  for (const SocketAddress& cache : entry->cache_servers) {
    answer->WriteIPv4(cache.ip());
    answer->WriteUInt16(cache.port());
  }
  std::vector<uint8_t> bytes;
  answer->Serialize(&bytes);
  sender_(bytes, from);
  ++stats_.answered;
  LOG(LS_VERBOSE) << "channel " << channel << " for " << from.ToString() << " (DNS "
                  << SocketAddress::IPToString(dns) << "): tracker " << entry->tracker.ToString();
}

} // namespace vod::servers
