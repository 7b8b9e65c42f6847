/*
 * Finds a gateway by SSDP and keeps the control URLs and service data that miniupnpc fills in;
 * every later call addresses them. Each mapping call turns its ports into decimal strings for the
 * library.
 */
#include "host/miniupnpgateway.h"

#include <miniupnpc/upnpcommands.h>

#include "engine/base/logging.h"

namespace vod {

std::unique_ptr<UPnPGateway> MiniUpnpGateway::Discover() {
  int error = 0;
  // The arguments are the discovery delay, no multicast interface or minissdpd socket, any local
  // port, IPv4 only, and a multicast TTL of 2.
  UPNPDev* devices =
      upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (devices == nullptr) {
    LOG(LS_VERBOSE) << "UPnP discovery found no device (" << error << ")";
    return nullptr;
  }
  std::unique_ptr<MiniUpnpGateway> gateway(new MiniUpnpGateway());
  char lan_address[64] = {};
  const int found =
      UPNP_GetValidIGD(devices, &gateway->urls_, &gateway->data_, lan_address, sizeof(lan_address));
  // The device list is needed only to pick the gateway, so it is freed here whether or not one was
  // found.
  freeUPNPDevlist(devices);
  // 1: a connected gateway; 2: a gateway reporting itself not connected.
  if (found == 1 || found == 2)
    return gateway;
  LOG(LS_VERBOSE) << "UPnP discovery found no Internet gateway (" << found << ")";
  return nullptr; // the destructor frees what UPNP_GetValidIGD filled in
}

MiniUpnpGateway::~MiniUpnpGateway() {
  FreeUPNPUrls(&urls_);
}

// The output buffers only receive the entry's fields, which are then discarded; only whether the
// lookup succeeded is returned.
bool MiniUpnpGateway::GetSpecificPortMapping(uint16_t external_port, const std::string& protocol) {
  const std::string port = std::to_string(external_port);
  char client[16] = {};
  char internal_port[6] = {};
  char description[80] = {};
  char enabled[4] = {};
  char lease[16] = {};
  return UPNP_GetSpecificPortMappingEntry(urls_.controlURL, data_.first.servicetype, port.c_str(),
                                          protocol.c_str(), nullptr, client, internal_port,
                                          description, enabled, lease) == UPNPCOMMAND_SUCCESS;
}

// UPNPCOMMAND_SUCCESS is 0, so the library's result passes straight through as the interface's
// 0-on-success code.
int MiniUpnpGateway::AddPortMapping(uint16_t external_port, const std::string& protocol,
                                    uint16_t internal_port, const std::string& internal_client,
                                    const std::string& description) {
  const std::string ext = std::to_string(external_port);
  const std::string in = std::to_string(internal_port);
  // Lease "0": permanent, as a static port mapping is.
  return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                             internal_client.c_str(), description.c_str(), protocol.c_str(),
                             nullptr, "0");
}

int MiniUpnpGateway::DeletePortMapping(uint16_t external_port, const std::string& protocol) {
  const std::string ext = std::to_string(external_port);
  // No remote host is given, the same as when AddPortMapping creates the mapping.
  return UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                protocol.c_str(), nullptr);
}

std::string MiniUpnpGateway::GetExternalIPAddress() {
  char address[40] = {};
  // On failure the empty string is returned rather than the buffer's contents.
  if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, address) !=
      UPNPCOMMAND_SUCCESS)
    return "";
  return address;
}

} // namespace vod
