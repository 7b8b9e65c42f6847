/*
 * Maps the TCP and UDP ports of a private local address on a UPnP gateway, and removes the
 * mappings again. MapTcp and MapUdp both go through Map, which checks the address and creates the
 * protocol's CUPnPMapping on first use. Map hands that mapping the gateway from Gateway(), which
 * runs the finder once and keeps the result, null included. UnmapAll removes and drops whichever
 * mappings exist.
 */
#include "host/upnpmgr.h"

#include <cstdio>

#include "engine/base/logging.h"
#include "engine/base/socketaddress.h"
#include "host/miniupnpgateway.h"

namespace vod {

// Without a finder, discovery uses MiniUpnpGateway::Discover; a null random_ is passed on to each
// mapping, which then falls back to rand().
CUPnPMgr::CUPnPMgr(UPnPGatewayFinder finder, std::function<int()> random)
    : finder_(finder ? std::move(finder) : [] { return MiniUpnpGateway::Discover(); }),
      random_(std::move(random)) {}

CUPnPMgr::~CUPnPMgr() = default;

bool CUPnPMgr::IsPrivateAddress(const std::string& address) {
  int octets[4] = {0, 0, 0, 0};
  if (std::sscanf(address.c_str(), "%i.%i.%i.%i", &octets[0], &octets[1], &octets[2], &octets[3]) !=
      4)
    return false;
  uint32_t ip = 0;
  for (int octet : octets) {
    // Not an IPv4 address at all: nothing a gateway could map.
    if (octet < 0 || octet > 255)
      return false;
    ip = (ip << 8) | static_cast<uint32_t>(octet);
  }
  return SocketAddress::IsPrivateIP(ip);
}

bool CUPnPMgr::MapTcp(const std::string& local_address, uint16_t port,
                      std::string* external_address, uint16_t* external_port) {
  return Map(true, local_address, port, external_address, external_port);
}

bool CUPnPMgr::MapUdp(const std::string& local_address, uint16_t port,
                      std::string* external_address, uint16_t* external_port) {
  return Map(false, local_address, port, external_address, external_port);
}

UPnPGateway* CUPnPMgr::Gateway() {
  if (!searched_) {
    // Set before the search, so a finder that returns null is not called a second time.
    searched_ = true;
    gateway_ = finder_();
  }
  return gateway_.get();
}

bool CUPnPMgr::Map(bool tcp, const std::string& local_address, uint16_t port,
                   std::string* external_address, uint16_t* external_port) {
  if (!IsPrivateAddress(local_address))
    return false;
  std::unique_ptr<CUPnPMapping>& slot = tcp ? tcp_ : udp_;
  if (!slot) {
    slot = std::make_unique<CUPnPMapping>(local_address, port, tcp ? "TCP" : "UDP",
                                          tcp ? "Vondrel TCP" : "Vondrel UDP", random_);
  }
  // A failed add drops the mapping, so the next Map call starts from a fresh one; the cached
  // gateway is kept.
  if (Failed(slot->AddMapping(Gateway()))) {
    LOG(LS_WARNING) << "Failed to Create Port Mapping !";
    slot->ReleaseNat();
    slot.reset();
    return false;
  }
  const std::string address = slot->GetExternalIPAddress();
  const uint16_t mapped_port = slot->GetExternalPort();
  if (address.empty()) {
    LOG(LS_WARNING) << (tcp ? "Can not Create TCP uPnP Port Map !"
                            : "Can not Create UDP uPnP Port Map !");
    return false;
  }
  *external_address = address;
  *external_port = mapped_port;
  if (tcp) {
    LOG(LS_INFO) << "成功打开 TCP UPNP端口!";
    LOG(LS_INFO) << "外网IP:" << address << "TCP PORT:" << mapped_port;
  } else {
    LOG(LS_INFO) << "成功打开 UDP UPNP端口!";
    LOG(LS_INFO) << "外网IP: " << address << " UDP PORT: " << mapped_port;
  }
  return true;
}

void CUPnPMgr::UnmapAll() {
  if (tcp_) {
    // RemoveMapping returns kSOk for a mapping that was never added, so only a gateway's refusal
    // is logged.
    if (Failed(tcp_->RemoveMapping()))
      LOG(LS_WARNING) << "###upnp### failed to remove TCP Port Mapping !";
    tcp_->ReleaseNat();
    tcp_.reset();
  }
  if (udp_) {
    if (Failed(udp_->RemoveMapping()))
      LOG(LS_WARNING) << "###upnp### failed to remove UDP Port Mapping !";
    udp_->ReleaseNat();
    udp_.reset();
  }
}

} // namespace vod
