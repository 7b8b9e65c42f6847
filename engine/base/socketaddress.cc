/*
 * Keeps an IPv4 endpoint as an optional host name, a host-order IP and a port. Dotted text becomes
 * an IP through a strict parser, and other names become an IP through getaddrinfo, either when
 * SetHost is asked to resolve or on a later Resolve call. Equality and ordering compare IP and
 * port, and look at the host name only while the IP is 0. The static helpers convert between
 * dotted text and host-order integers and pick a public local IP from a list.
 */
#include "engine/base/socketaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/base/logging.h"

namespace vod {

SocketAddress::SocketAddress(const std::string& hostname, uint16_t port, bool resolve)
    : port_(port) {
  SetHost(hostname, resolve);
}

void SocketAddress::SetHost(const std::string& hostname, bool resolve) {
  hostname_ = hostname;
  // StringToIP leaves its output untouched on failure, so without this reset a new name would keep
  // the previous IP.
  ip_ = 0;
  if (!StringToIP(hostname_, &ip_) && resolve)
    Resolve();
}

void SocketAddress::SetIP(uint32_t ip) {
  hostname_.clear();
  ip_ = ip;
}

void SocketAddress::Clear() {
  hostname_.clear();
  ip_ = 0;
  port_ = 0;
}

bool SocketAddress::Resolve() {
  // Dotted text needs no lookup; an empty host name keeps whatever IP SetIP or FromSockAddr
  // stored.
  if (StringToIP(hostname_, &ip_))
    return true;
  if (hostname_.empty())
    return ip_ != 0;
  // Cleared first so a failed lookup leaves IP 0 and returns false.
  ip_ = 0;
  addrinfo hints{};
  // AF_INET limits answers to IPv4; SOCK_STREAM avoids one duplicate entry per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(hostname_.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    LOG(LS_ERROR) << "gethostbyname error: " << rc << " (" << gai_strerror(rc) << ")";
  } else {
    // The first IPv4 answer wins; later ones are ignored.
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        ip_ = ntohl(sin->sin_addr.s_addr);
        break;
      }
    }
  }
  if (result != nullptr)
    freeaddrinfo(result);
  // Logged on failure too, then showing 0.0.0.0.
  LOG(LS_INFO) << hostname_ << " resolved to " << IPToString();
  return ip_ != 0;
}

std::string SocketAddress::ToString() const {
  return (hostname_.empty() ? IPToString() : hostname_) + ":" + std::to_string(port_);
}

void SocketAddress::ToSockAddr(sockaddr_in* saddr) const {
  *saddr = sockaddr_in{};
  saddr->sin_family = AF_INET;
  saddr->sin_port = htons(port_);
  // IP 0 maps to INADDR_ANY, which lets a bound socket listen on every local interface.
  saddr->sin_addr.s_addr = ip_ == 0 ? htonl(INADDR_ANY) : htonl(ip_);
}

void SocketAddress::FromSockAddr(const sockaddr_in& saddr) {
  hostname_.clear();
  ip_ = ntohl(saddr.sin_addr.s_addr);
  port_ = ntohs(saddr.sin_port);
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (ip_ != other.ip_ || port_ != other.port_)
    return false;
  // With a real IP the names are ignored, so a resolved "localhost" equals SetIP(0x7F000001) on
  // the same port; two unresolved names differ unless their text matches.
  return ip_ != 0 || hostname_ == other.hostname_;
}

bool SocketAddress::operator<(const SocketAddress& other) const {
  if (ip_ != other.ip_)
    return ip_ < other.ip_;
  // Mirrors operator== so that equal addresses are never ordered.
  if (ip_ == 0 && hostname_ != other.hostname_)
    return hostname_ < other.hostname_;
  return port_ < other.port_;
}

std::string SocketAddress::IPToString(uint32_t ip) {
  return std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

bool SocketAddress::StringToIP(const std::string& text, uint32_t* ip) {
  // Exactly four decimal octets; no octal, hex or shortened forms.
  uint32_t result = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.')
        return false;
      ++pos;
    }
    const size_t begin = pos;
    uint32_t octet = 0;
    // At most three digits per octet; in "1234.0.0.1" the fourth digit stops the loop and then
    // fails the '.' check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
      octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - begin;
    // Rejects an empty octet, values above 255 such as "256", and leading zeros such as "01".
    if (digits == 0 || octet > 255 || (digits > 1 && text[begin] == '0'))
      return false;
    result = (result << 8) | octet;
  }
  if (pos != text.size())
    return false;
  *ip = result;
  return true;
}

bool SocketAddress::IsPrivateIP(uint32_t ip) {
  const uint32_t a = ip >> 24;
  const uint32_t b = (ip >> 16) & 0xFF;
  return ip == 0 || a == 10 || a == 127 || (a == 192 && b == 168) ||
         (a == 172 && b >= 16 && b <= 31);
}

uint32_t SocketAddress::ChooseLocalIP(const std::vector<uint32_t>& ips) {
  for (uint32_t ip : ips) {
    if (!IsPrivateIP(ip))
      return ip;
  }
  // When every IP is private the first one is returned; an empty list gives 0.
  return ips.empty() ? 0 : ips.front();
}

} // namespace vod
