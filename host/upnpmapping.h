// One static port mapping on the gateway: the engine's port (also the first
// external port tried) forwarded to this machine for one protocol.
//
// Lifecycle: constructed (not added) -> added (external port fixed) -> removed
// at shutdown. The gateway is not owned: the CUPnPMgr that holds the mapping
// owns it and outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/upnpgateway.h"

namespace vod {

// Result codes in the form of the COM calls this mapping stands for.
using HRESULT = int32_t;
inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
inline bool Failed(HRESULT hr) {
  return hr < 0;
}

class CUPnPMapping {
public:
  // Most gateway lookups for a free external port.
  static constexpr int kMaxPortLookups = 10;

  // `random` draws the next candidate external port (taken mod 65535); the C
  // library's rand() by default.
  CUPnPMapping(std::string internal_client, uint16_t internal_port, std::string protocol,
               std::string description, std::function<int()> random = nullptr);

  // Looks for a free external port (the internal port first, then random ones,
  // at most kMaxPortLookups lookups; the last candidate is used whether free or
  // not) and adds the mapping on `gateway`. kEFail when `gateway` is null (no
  // gateway found) or the gateway refuses the mapping. UI thread; blocks on the
  // gateway.
  HRESULT AddMapping(UPnPGateway* gateway);
  // The gateway's external address as seen through the entry of the internal
  // port; "" when not added or on any failure. UI thread.
  std::string GetExternalIPAddress();
  // The external port actually mapped (logs it).
  uint16_t GetExternalPort() const;
  // Removes the mapping from the gateway; kSOk without contacting the gateway
  // when it was never added. UI thread.
  HRESULT RemoveMapping();
  // Forgets the gateway (the NAT object's release).
  void ReleaseNat() { gateway_ = nullptr; }

  bool added() const { return added_; }
  const std::string& protocol() const { return protocol_; }

private:
  bool added_ = false;
  const uint16_t internal_port_;
  const std::string internal_client_;
  const std::string description_;
  const std::string protocol_;
  uint16_t external_port_ = 0;
  UPnPGateway* gateway_ = nullptr;
  std::function<int()> random_;
};

} // namespace vod
