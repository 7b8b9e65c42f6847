// Maps the engine's TCP and UDP peer ports on the local network's UPnP
// gateway, so that peers outside can reach this machine, and removes the
// mappings again at shutdown.
//
// Owns at most one TCP and one UDP mapping, and the gateway they were added
// on. The gateway is searched for once, on the first mapping, and the answer
// (also "none") is kept for the second: a search blocks for seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/upnpgateway.h"
#include "host/upnpmapping.h"

namespace vod {

class CUPnPMgr {
public:
  // `finder` searches the gateway (miniupnpc discovery by default); `random`
  // draws replacement external ports (rand() by default). UI thread.
  explicit CUPnPMgr(UPnPGatewayFinder finder = nullptr, std::function<int()> random = nullptr);
  ~CUPnPMgr();
  CUPnPMgr(const CUPnPMgr&) = delete;
  CUPnPMgr& operator=(const CUPnPMgr&) = delete;

  // True for an address that a gateway could map to: a dotted quad of four
  // numbers (C "%i" form) that is 0.0.0.0 or lies in 10/8, 192.168/16,
  // 172.16/12 or 127/8. False for anything else, including unparsable text.
  static bool IsPrivateAddress(const std::string& address);

  // Maps `port` of `local_address` for TCP (UDP). True when a mapping exists
  // and the gateway reported an external address; then *external_address and
  // *external_port hold them (left as they were otherwise). A public local
  // address returns false without any gateway traffic. A mapping added
  // without an external address stays, to be removed by UnmapAll. UI thread;
  // blocks on the gateway.
  bool MapTcp(const std::string& local_address, uint16_t port, std::string* external_address,
              uint16_t* external_port);
  bool MapUdp(const std::string& local_address, uint16_t port, std::string* external_address,
              uint16_t* external_port);
  // Removes the TCP mapping, then the UDP one, and drops both; failures are
  // only logged. UI thread.
  void UnmapAll();

  // For tests.
  const CUPnPMapping* tcp_mapping() const { return tcp_.get(); }
  const CUPnPMapping* udp_mapping() const { return udp_.get(); }

private:
  bool Map(bool tcp, const std::string& local_address, uint16_t port, std::string* external_address,
           uint16_t* external_port);
  UPnPGateway* Gateway();

  UPnPGatewayFinder finder_;
  std::function<int()> random_;
  bool searched_ = false;
  // Declared before the mappings: they point at it and must go first.
  std::unique_ptr<UPnPGateway> gateway_;
  std::unique_ptr<CUPnPMapping> tcp_;
  std::unique_ptr<CUPnPMapping> udp_;
};

} // namespace vod
