#include "host/firewallmgr.h"

namespace vod {

// The firewall manager object cannot be created, so Initialize fails and every
// later operation finds neither the manager nor the initialised flag.
bool CFirewallMgr::Initialize() {
  return false;
}

bool CFirewallMgr::AuthorizeApplication(const std::string&, const std::string&, bool) {
  return false;
}

bool CFirewallMgr::EnsureServiceEnabled(int) {
  return false;
}

bool CFirewallMgr::RemoveApplication(const std::string&) {
  return false;
}

} // namespace vod
