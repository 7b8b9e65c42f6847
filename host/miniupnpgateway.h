// UPnPGateway on the miniupnpc library: SSDP discovery of the Internet
// gateway device, then SOAP calls to its WAN connection service.
#pragma once

#include <miniupnpc/miniupnpc.h>

#include "host/upnpgateway.h"

namespace vod {

class MiniUpnpGateway : public UPnPGateway {
public:
  // How long discovery waits for the gateways' answers.
  static constexpr int kDiscoveryDelayMs = 2000;

  // Searches the local network for a gateway; null when none answers. A
  // gateway that calls itself "not connected" is accepted: that is what
  // miniupnpc reports for any external address in a reserved range, while the
  // mapping calls themselves work. Blocks for about kDiscoveryDelayMs. Any
  // thread (the host calls it on its UI thread, as the start-up does).
  static std::unique_ptr<UPnPGateway> Discover();

  ~MiniUpnpGateway() override;

  bool GetSpecificPortMapping(uint16_t external_port, const std::string& protocol) override;
  int AddPortMapping(uint16_t external_port, const std::string& protocol, uint16_t internal_port,
                     const std::string& internal_client, const std::string& description) override;
  int DeletePortMapping(uint16_t external_port, const std::string& protocol) override;
  std::string GetExternalIPAddress() override;

private:
  MiniUpnpGateway() = default;

  UPNPUrls urls_{};
  IGDdatas data_{};
};

} // namespace vod
