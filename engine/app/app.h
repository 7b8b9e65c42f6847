// The engine's application record: its peer identity, local and public
// addresses, listening ports, the UPnP report of the host, and the small
// persistent facts (last tracker address, cached DNS answers).
//
// One per engine, owned by EngineModules, which hands it to the modules that
// use it and keeps it past every one of them (tests and tools make their
// own). The host thread writes the identity, addresses and UPnP report during
// Init/SetUPNPInfo; engine threads read them. The own address record is
// guarded by a lock because the tracker client and the host write parts of
// it from different threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/app/persistentstore.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class CVodApp {
public:
  // An empty record: no identity, no addresses, no store.
  CVodApp() = default;
  CVodApp(const CVodApp&) = delete;
  CVodApp& operator=(const CVodApp&) = delete;

  // Registry key whose default value holds the identity as 32 hex digits.
  static constexpr char kIdentityKey[] =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\"
      "PreApproved\\vovozuzizur";

  // True for an address (host order) outside 0/8-style "unset", 10/8, 127/8,
  // 192.168/16 and 172.16/12.
  static bool IsPublicIp(uint32_t ip);
  // The first public address of the list, else its first, else 0.
  static uint32_t ChooseLocalIp(const std::vector<uint32_t>& ips);

  // Init step 3: reads the identity from the key store under `registry_root`
  // (a new one is created and written back when the value is not 32 hex
  // digits), then chooses the local IP from `local_ips`. Host thread.
  void InitIdentity(const std::string& registry_root, const std::vector<uint32_t>& local_ips);
  // Forgets everything Init set (Close, and tests running Init twice).
  void Reset();

  void SetViewWindow(void* view) { view_window_ = view; }
  // The identity as four 32-bit words (memory order, little-endian each).
  std::array<uint32_t, 4> peer_id() const;
  std::array<uint8_t, 16> peer_id_bytes() const;
  uint32_t local_ip() const { return local_ip_.load(); }
  uint32_t rate() const { return rate_counter_.load(); }

  // Called by the transports once they listen.
  void SetTcpListenPort(uint16_t port);
  void SetUdtListenPort(const std::string& port_text);
  uint16_t tcp_port() const { return tcp_port_.load(); }
  std::string udt_port_text() const;

  // The host's UPnP report. Releases the tracker client's sends.
  void SetUPNPInfo(bool mapped, const char* external_ip, uint16_t port);
  bool upnp_reported() const { return upnp_reported_.load(); }
  void SetNatType(uint32_t nat_type);

  // The tracker this peer is attached to; adjusts the local IP to the
  // interface on the tracker's network when the tracker is private.
  void SetProxyAddress(const SocketAddress& address);
  // Sets the global address as the tracker reported it.
  void SetGlobalAddress(const SocketAddress& address);
  CPeerAddrInfo own_address() const;
  // The tracker's view of this peer from a candidate list: the identity it
  // knows us by and our record as it sees it. A zero identity and zero
  // addresses say nothing and change nothing; the proxy and the UPnP report
  // stay ours (the tracker learns them from us). Engine thread.
  void AdoptTrackerView(const std::array<uint8_t, 16>& identity, const CPeerAddrInfo& seen);

  // The address to use to reach a partner described by `peer`.
  SocketAddress ChooseAddress(const CPeerAddrInfo& peer) const;
  // True when the peer is not behind a NAT or is UPnP mapped.
  static bool IsReachable(const CPeerAddrInfo& peer);

  // The cache database, once open (null when closed). Main engine thread.
  void SetStore(CPersistentStore* store);
  // Last tracker address, kept in the store.
  void SaveTrackerAddress(const std::string& host, uint16_t port);
  // Hands the stored tracker address to the tracker sink, when one is stored.
  void LoadTrackerAddress();
  // Receives the stored tracker address (the tracker client registers it).
  void SetTrackerAddressSink(std::function<void(const std::string&, uint16_t)> sink);

  // The DNS answer cache. Save writes only a non-empty list; Load appends the
  // cached addresses (host order) and fails when none are cached.
  void SaveDomainIps(const std::string& domain, const std::vector<uint32_t>& ips);
  bool LoadDomainIps(const std::string& domain, std::vector<uint32_t>* ips);

private:
  void* view_window_ = nullptr;
  std::atomic<uint32_t> rate_counter_{0};
  std::atomic<uint32_t> local_ip_{0};
  std::atomic<uint16_t> tcp_port_{0};
  std::atomic<bool> upnp_reported_{false};

  mutable std::mutex mutex_;
  std::array<uint8_t, 16> peer_id_{}; // guarded by mutex_
  std::vector<uint32_t> local_ips_;   // guarded by mutex_
  CPeerAddrInfo own_;                 // guarded by mutex_
  std::string udt_port_text_;         // guarded by mutex_
  CPersistentStore* store_ = nullptr; // main engine thread only
  std::function<void(const std::string&, uint16_t)> tracker_sink_;
};

} // namespace vod
