/*
 * Adds, inspects and removes one port forwarding for one protocol on a UPnP gateway. AddMapping
 * stores the gateway, probes for a free external port and adds the entry; only on success does it
 * set added_ and external_port_. GetExternalIPAddress and RemoveMapping act only after that, and
 * they use the same stored gateway pointer, which ReleaseNat clears. The source of random
 * replacement ports can be passed in.
 */
#include "host/upnpmapping.h"

#include <cstdlib>

#include "engine/base/logging.h"

namespace vod {

// An empty std::function falls back to std::rand, so random_ can be called unconditionally in
// AddMapping.
CUPnPMapping::CUPnPMapping(std::string internal_client, uint16_t internal_port,
                           std::string protocol, std::string description,
                           std::function<int()> random)
    : internal_port_(internal_port), internal_client_(std::move(internal_client)),
      description_(std::move(description)), protocol_(std::move(protocol)),
      random_(random ? std::move(random) : [] { return std::rand(); }) {}

HRESULT CUPnPMapping::AddMapping(UPnPGateway* gateway) {
  // Stored before the null check, so a call with null also forgets any earlier gateway.
  gateway_ = gateway;
  if (gateway_ == nullptr)
    return kEFail;
  LOG(LS_INFO) << "###upnp### 成功得到PortMapping!";
  uint16_t candidate = internal_port_;
  // If all ten lookups find their port taken, the loop has drawn ten random candidates, and the
  // tenth, never looked up, is the one mapped.
  for (int lookup = 1; lookup <= kMaxPortLookups; ++lookup) {
    if (!gateway_->GetSpecificPortMapping(candidate, protocol_)) {
      LOG(LS_INFO) << "###upnp### 原始端口" << internal_port_
                   << "未被其它应用程序使用，可以继续使用。";
      break;
    }
    // Another program holds the port on this router.
    candidate = static_cast<uint16_t>(static_cast<unsigned>(random_()) % 65535u);
    LOG(LS_INFO) << "###upnp### 原始端口" << internal_port_
                 << "已被其它应用程序使用随机产生新的端口" << candidate;
  }
  const int rc = gateway_->AddPortMapping(candidate, protocol_, internal_port_, internal_client_,
                                          description_);
  if (rc != 0) {
    LOG(LS_WARNING) << "UPnP AddPortMapping " << protocol_ << " " << candidate << " failed (" << rc
                    << ")";
    return kEFail;
  }
  added_ = true;
  external_port_ = candidate;
  LOG(LS_INFO) << "###upnp### 新的端口Add到PortMapping,PortsAreOpen状态变为true.";
  return kSOk;
}

std::string CUPnPMapping::GetExternalIPAddress() {
  if (!added_) {
    LOG(LS_WARNING) << "###upnp### ERROR:未映射端口，无法得到ExternalIP!";
    return "";
  }
  if (gateway_ == nullptr)
    return "";
  // The entry of the internal port: ours, or (when ours moved to another
  // port) the other program's on the same router, whose external address is
  // the same.
  if (!gateway_->GetSpecificPortMapping(internal_port_, protocol_)) {
    LOG(LS_WARNING) << "###upnp### ERROR:未找到PortNumber，无法得到ExternalIP!";
    return "";
  }
  return gateway_->GetExternalIPAddress();
}

uint16_t CUPnPMapping::GetExternalPort() const {
  LOG(LS_INFO) << "###upnp### 得到UPNP port:" << external_port_;
  return external_port_;
}

HRESULT CUPnPMapping::RemoveMapping() {
  if (!added_)
    return kSOk;
  if (gateway_ == nullptr)
    return kEFail;
  const int rc = gateway_->DeletePortMapping(external_port_, protocol_);
  LOG(LS_INFO) << "###upnp### 端口" << external_port_ << "已被删除。";
  return rc == 0 ? kSOk : kEFail;
}

} // namespace vod
