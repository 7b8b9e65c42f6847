// An Internet gateway device's port-mapping service as the UPnP mapping code
// uses it: what the NAT traversal object's static port-mapping collection
// offers. The real one speaks UPnP (MiniUpnpGateway); tests may stand in for
// the router.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vod {

class UPnPGateway {
public:
  virtual ~UPnPGateway() = default;

  // True when the gateway holds a mapping of `external_port` for `protocol`
  // ("TCP" or "UDP"); false when it holds none or the lookup failed.
  virtual bool GetSpecificPortMapping(uint16_t external_port, const std::string& protocol) = 0;
  // Adds an enabled, permanent mapping. 0 on success, else the gateway's UPnP
  // error code (negative for a transport failure).
  virtual int AddPortMapping(uint16_t external_port, const std::string& protocol,
                             uint16_t internal_port, const std::string& internal_client,
                             const std::string& description) = 0;
  // Removes a mapping. 0 on success, else as AddPortMapping.
  virtual int DeletePortMapping(uint16_t external_port, const std::string& protocol) = 0;
  // The gateway's external IPv4 address as a dotted quad, "" on failure.
  virtual std::string GetExternalIPAddress() = 0;
};

// Finds the gateway of the local network; null when there is none. Blocks the
// calling thread for as long as the search takes.
using UPnPGatewayFinder = std::function<std::unique_ptr<UPnPGateway>()>;

} // namespace vod
