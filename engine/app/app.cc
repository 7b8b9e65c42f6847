#include "engine/app/app.h"

#include <cctype>
#include <cstdio>

#include "engine/base/byteorder.h"
#include "engine/base/hostname.h"
#include "engine/base/logging.h"
#include "engine/base/socketaddress.h"
#include "engine/platform/guid.h"
#include "engine/platform/registry.h"

namespace vod {
namespace {

constexpr size_t kIdentityReadMax = 128;
constexpr size_t kIdentityHexLength = 32;
constexpr uint32_t kTrackerAddressSetting = 1;

bool ParseIdentity(const std::string& text, std::array<uint8_t, 16>* out) {
  if (text.size() != kIdentityHexLength)
    return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  for (int w = 0; w < 4; ++w) {
    const uint32_t word = static_cast<uint32_t>(std::stoul(text.substr(w * 8, 8), nullptr, 16));
    StoreLE32(out->data() + w * 4, word);
  }
  return true;
}

std::string FormatIdentity(const std::array<uint8_t, 16>& id) {
  char buf[kIdentityHexLength + 1];
  std::snprintf(buf, sizeof(buf), "%08X%08X%08X%08X", LoadLE32(id.data()), LoadLE32(id.data() + 4),
                LoadLE32(id.data() + 8), LoadLE32(id.data() + 12));
  return buf;
}

} // namespace

bool CVodApp::IsPublicIp(uint32_t ip) {
  return !SocketAddress::IsPrivateIP(ip);
}

uint32_t CVodApp::ChooseLocalIp(const std::vector<uint32_t>& ips) {
  return SocketAddress::ChooseLocalIP(ips);
}

void CVodApp::InitIdentity(const std::string& registry_root,
                           const std::vector<uint32_t>& local_ips) {
  std::array<uint8_t, 16> id{};
  bool have_id = false;
  auto key = RegistryKey::Create(registry_root, kIdentityKey);
  if (key) {
    std::string text = key->Query("", kIdentityReadMax).value_or("");
    // A value written with its terminating NUL still counts by its text.
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
      text.resize(nul);
    have_id = ParseIdentity(text, &id);
  }
  bool choose_ip = true;
  if (!have_id) {
    if (auto guid = CreateGuid()) {
      id = *guid;
      if (key && !key->Set("", FormatIdentity(id)))
        LOG(LS_WARNING) << "cannot write the peer identity under " << registry_root;
    } else {
      id = {};
      choose_ip = false; // no identity, no address: the engine stays anonymous
    }
  }
  const uint32_t ip = choose_ip ? ChooseLocalIp(local_ips) : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  peer_id_ = id;
  local_ips_ = local_ips;
  local_ip_ = ip;
  own_.local = SocketAddress(ip, own_.local.port());
}

void CVodApp::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_id_ = {};
  local_ips_.clear();
  own_ = CPeerAddrInfo();
  udt_port_text_.clear();
  view_window_ = nullptr;
  local_ip_ = 0;
  tcp_port_ = 0;
  upnp_reported_ = false;
  rate_counter_ = 0;
  tracker_sink_ = nullptr;
}

std::array<uint32_t, 4> CVodApp::peer_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {LoadLE32(peer_id_.data()), LoadLE32(peer_id_.data() + 4), LoadLE32(peer_id_.data() + 8),
          LoadLE32(peer_id_.data() + 12)};
}

std::array<uint8_t, 16> CVodApp::peer_id_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_id_;
}

void CVodApp::SetTcpListenPort(uint16_t port) {
  tcp_port_ = port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    own_.local = SocketAddress(local_ip_.load(), port);
  }
  LOG(LS_INFO) << "TCP VOD LISTEN PORT: " << port;
}

void CVodApp::SetUdtListenPort(const std::string& port_text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    udt_port_text_ = port_text;
  }
  LOG(LS_INFO) << "UDT VOD LISTEN PORT: " << port_text;
}

std::string CVodApp::udt_port_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return udt_port_text_;
}

void CVodApp::SetUPNPInfo(bool mapped, const char* external_ip, uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    own_.upnp_mapped = mapped;
  }
  if (mapped) {
    SocketAddress upnp(external_ip != nullptr ? external_ip : "", port, true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      own_.upnp = upnp;
    }
    LOG(LS_INFO) << "VOD FORWARD " << udt_port_text() << " AND " << tcp_port() << " SUCCESSFULLY";
  } else {
    LOG(LS_INFO) << "VOD FORWARD " << udt_port_text() << " OR " << tcp_port() << " FAILED";
  }
  upnp_reported_ = true;
}

void CVodApp::SetNatType(uint32_t nat_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  own_.nat_type = nat_type;
}

void CVodApp::SetProxyAddress(const SocketAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsPublicIp(address.ip()) && !local_ips_.empty()) {
    uint32_t chosen = local_ips_.back();
    for (uint32_t ip : local_ips_) {
      if ((ip >> 8) == (address.ip() >> 8)) {
        chosen = ip;
        break;
      }
    }
    own_.local = SocketAddress(chosen, own_.local.port());
  }
  own_.proxy = address;
}

void CVodApp::SetGlobalAddress(const SocketAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  own_.global = address;
}

void CVodApp::AdoptTrackerView(const std::array<uint8_t, 16>& identity, const CPeerAddrInfo& seen) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (identity != std::array<uint8_t, 16>{})
    peer_id_ = identity;
  if (seen.global.ip() != 0 && seen.global.port() != 0)
    own_.global = seen.global;
  if (seen.local.ip() != 0 && seen.local.port() != 0)
    own_.local = seen.local;
}

CPeerAddrInfo CVodApp::own_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return own_;
}

SocketAddress CVodApp::ChooseAddress(const CPeerAddrInfo& peer) const {
  const CPeerAddrInfo own = own_address();
  if (own.global.ip() == peer.global.ip() &&
      (peer.upnp.ip() == 0 || peer.upnp.ip() == peer.global.ip()))
    return peer.local;
  if (peer.local.ip() == peer.global.ip())
    return peer.local;
  if (peer.upnp_mapped)
    return peer.upnp;
  return peer.global;
}

bool CVodApp::IsReachable(const CPeerAddrInfo& peer) {
  return peer.IsReachable();
}

void CVodApp::SetStore(CPersistentStore* store) {
  store_ = store;
}

void CVodApp::SetTrackerAddressSink(std::function<void(const std::string&, uint16_t)> sink) {
  tracker_sink_ = std::move(sink);
}

void CVodApp::SaveTrackerAddress(const std::string& host, uint16_t port) {
  if (store_ == nullptr || host.size() > 0xFFFF)
    return;
  std::string record(2 + host.size() + 2, '\0');
  StoreBE16(record.data(), static_cast<uint16_t>(host.size()));
  record.replace(2, host.size(), host);
  StoreBE16(record.data() + 2 + host.size(), port);
  store_->PutSetting(kTrackerAddressSetting, record);
}

void CVodApp::LoadTrackerAddress() {
  if (store_ == nullptr)
    return;
  const auto record = store_->GetSetting(kTrackerAddressSetting);
  if (!record || record->size() < 2)
    return;
  const size_t len = LoadBE16(record->data());
  if (record->size() != 2 + len + 2) {
    LOG(LS_WARNING) << "saved tracker address damaged, not used";
    return;
  }
  const std::string host = record->substr(2, len);
  const uint16_t port = LoadBE16(record->data() + 2 + len);
  // Only what SaveTrackerAddress writes for a page's tracker is taken back.
  if (!IsPlainHostName(host) || port == 0) {
    LOG(LS_WARNING) << "saved tracker address damaged, not used";
    return;
  }
  LOG(LS_INFO) << host << ":" << port;
  if (tracker_sink_)
    tracker_sink_(host, port);
}

void CVodApp::SaveDomainIps(const std::string& domain, const std::vector<uint32_t>& ips) {
  if (store_ == nullptr || ips.empty() || domain.empty())
    return;
  // The count is one byte; a longer answer keeps its first 255 addresses.
  const size_t n = std::min<size_t>(ips.size(), 255);
  std::string record(1 + 4 * n, '\0');
  record[0] = static_cast<char>(n);
  for (size_t i = 0; i < n; ++i)
    StoreBE32(record.data() + 1 + 4 * i, ips[i]);
  store_->PutNamed(domain, record);
}

bool CVodApp::LoadDomainIps(const std::string& domain, std::vector<uint32_t>* ips) {
  if (store_ == nullptr || domain.empty())
    return false;
  const auto record = store_->GetNamed(domain);
  if (!record || record->empty())
    return false;
  const size_t n = static_cast<uint8_t>((*record)[0]);
  if (record->size() < 1 + 4 * n)
    return false;
  LOG(LS_INFO) << "+-+-+-+-+-+-+-+-+-+-Domain ips from local+-+-+-+-+-+-+-+-+-+- ";
  LOG(LS_INFO) << "|    Domain name: " << domain;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t ip = LoadBE32(record->data() + 1 + 4 * i);
    // 0.0.0.0 reaches this machine; no name server answers it.
    if (ip == 0)
      continue;
    LOG(LS_INFO) << "|    IP" << i << ": " << SocketAddress::IPToString(ip);
    ips->push_back(ip);
    any = true;
  }
  LOG(LS_INFO) << "+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+- ";
  return any;
}

} // namespace vod
