// The schedule server's protocol: a SCHED_REQUEST (requester's DNS server,
// channel id) is answered with SCHED_RESPONSE (tracker, then the channel's
// cache servers, up to the end of the payload) from the configuration.
// Requests for channels it has no answer for, and anything else, are dropped.
//
// One thread (the server loop).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/base/socketaddress.h"
#include "servers/schedule/scheduleconfig.h"

namespace vod::servers {

struct ScheduleStats {
  uint64_t answered = 0;
  uint64_t unknown_channel = 0;
  uint64_t dropped = 0;
};

class ScheduleServer {
public:
  using Sender = std::function<void(std::span<const uint8_t> datagram, const SocketAddress& to)>;

  // `config` must outlive the server.
  ScheduleServer(const ScheduleConfig* config, Sender sender);

  // Handles one datagram from `from`.
  void OnDatagram(std::span<const uint8_t> datagram, const SocketAddress& from);
  const ScheduleStats& stats() const { return stats_; }

private:
  const ScheduleConfig* config_;
  Sender sender_;
  ScheduleStats stats_;
};

} // namespace vod::servers
