// The host's exception in the system firewall. This platform has no
// per-application firewall authorisation service, so this is the layer for
// "service not present": every operation fails as it would without one, and
// the host goes on (the engine's ports are plain listening sockets here).
#pragma once

#include <string>

namespace vod {

class CFirewallMgr {
public:
  // The firewall's UPnP framework service exception.
  static constexpr int kNetFwServiceUpnp = 1;

  // False: no firewall manager exists. UI thread.
  bool Initialize();
  // Adds (or with `remove`, removes) `image_path` to the authorised
  // applications under `name`. False without a firewall manager. UI thread.
  bool AuthorizeApplication(const std::string& image_path, const std::string& name, bool remove);
  // Enables the exception of service `type`. False without a firewall manager.
  bool EnsureServiceEnabled(int type);
  // False without the authorised-applications collection.
  bool RemoveApplication(const std::string& image_path);
  // Drops whatever was obtained (nothing here). UI thread.
  void Release() {}
};

} // namespace vod
