// A UDT server alone on an engine thread, driven by line commands: what a
// lab test or benchmark runs in each network namespace in place of a whole
// engine (the partner links and the overlay of a full engine are not there;
// the probe plays their part by sending PEER_JOIN / PEER_DATA_LINK itself).
//
// Commands (one per line) and replies (lines starting with "@ "):
//   info                      @ info port=P local=IP:PORT global=IP:PORT
//   tracker IP:PORT           @ ok            (the tracker client's tracker)
//   register N                @ ok|fail       (TRK_FILE_ADD, TRK_PEER_REQUEST for file N)
//   join REC | datalink REC | keepalive REC   @ ok|fail   (SendPacket)
//   bulk REC COUNT SIZE       @ ok COUNT      (PEER_CHUNK_DATA on the data link)
//   ensure IP:PORT            @ ok|fail       (EnsureConnection with NAT_REPLY)
//   state IP:PORT             @ state cmd=none|pending|live|dead data=...
//   stats                     @ stats packets=N chunks=N chunkbytes=N lists=N removes=N
//   quit                      @ bye
// REC is "L=IP:PORT,G=IP:PORT,P=IP:PORT[,U=IP:PORT]" (local, global, proxy,
// UPnP). Events: "@ packet PROTO TYPE FROM LEN" (all but chunk data),
// "@ removelink ADDR FLAG", "@ peerlist SELF-GLOBAL N" then N "@ candidate REC".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/base/trafficmeter.h"
#include "engine/core/p2p/trkpeerlistsink.h"
#include "engine/wire/partnerpacketsink.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class CTcpClientMgr;
class CTrkClient;
class CUDTSrv;
class CVodApp;
class Thread;

class UdtProbe : public CPartnerPacketSink, public CTrkPeerListSink {
public:
  // `app` (not owned, outlives the probe) is the probe's engine record.
  UdtProbe(std::FILE* out, CVodApp* app);
  ~UdtProbe() override;

  // Starts the engine thread, the UDT server and the tracker client (which
  // sends once the tracker is set). False when the UDT server cannot listen.
  bool Start(uint16_t tcp_port);
  void Stop();
  // Runs one command; false after "quit".
  bool Handle(const std::string& line);

  // "L=..,G=..,P=..[,U=..]" both ways.
  static std::optional<CPeerAddrInfo> ParseRecord(const std::string& text);
  static std::string RecordText(const CPeerAddrInfo& record);

  void OnPacket(PacketPtr packet, const std::string& address_text, int transport) override;
  void RequestRemoveLink(const std::string& address_text, bool only_if_never_heard) override;
  void OnPeerList(PacketPtr packet) override;

private:
  void Print(const std::string& line);
  bool SendTo(const std::string& record_text, PacketPtr packet);

  std::FILE* out_;
  CVodApp* const app_;
  std::mutex print_mutex_;
  std::unique_ptr<Thread> engine_;
  TrafficMeter meter_;
  std::unique_ptr<CUDTSrv> udt_;
  // Never listens: it only carries a connect-back order's answer.
  std::unique_ptr<CTcpClientMgr> tcp_;
  std::unique_ptr<CTrkClient> tracker_;
  std::atomic<uint64_t> packets_{0};
  std::atomic<uint64_t> chunks_{0};
  std::atomic<uint64_t> chunk_bytes_{0};
  std::atomic<uint64_t> lists_{0};
  std::atomic<uint64_t> removes_{0};
};

} // namespace vod
