// An IPv4 endpoint: a host name, an IP in host byte order, and a port.
// IP 0 means "any" (or not resolved yet when a host name is set).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sockaddr_in;

namespace vod {

class SocketAddress {
public:
  SocketAddress() = default;
  // `ip` in host byte order.
  SocketAddress(uint32_t ip, uint16_t port) : ip_(ip), port_(port) {}
  // Dotted text sets the IP without a lookup; a name is kept as the host
  // name and, when `resolve`, looked up now (blocking; see Resolve).
  SocketAddress(const std::string& hostname, uint16_t port, bool resolve = false);

  // Replaces host name and IP as the constructor does (the text is kept as
  // the host name either way).
  void SetHost(const std::string& hostname, bool resolve = false);
  // Sets the IP (host order) and clears the host name.
  void SetIP(uint32_t ip);
  void SetPort(uint16_t port) { port_ = port; }
  // Sets IP 0, port 0, no host name.
  void Clear();

  const std::string& hostname() const { return hostname_; }
  uint32_t ip() const { return ip_; }
  uint16_t port() const { return port_; }

  // IP is 0.
  bool IsAnyIP() const { return ip_ == 0; }
  // IP is 0 and a host name is set.
  bool IsUnresolved() const { return ip_ == 0 && !hostname_.empty(); }

  // Sets the IP from the host name: dotted text directly, else the first
  // IPv4 answer of the system resolver (blocks). A failed lookup logs
  // "gethostbyname error: " with the resolver's code and leaves IP 0. Every
  // lookup logs "<host> resolved to <ip>". True when the IP is now set.
  bool Resolve();

  // The IP as dotted decimal, most significant octet first.
  std::string IPToString() const { return IPToString(ip_); }
  // "host:port" with the host name when set, else "dotted-ip:port".
  std::string ToString() const;

  // AF_INET, port and address in network order; IP 0 becomes INADDR_ANY.
  void ToSockAddr(sockaddr_in* saddr) const;
  // Takes IP and port; clears the host name.
  void FromSockAddr(const sockaddr_in& saddr);

  // Same IP and port and, when both IPs are 0, the same host name.
  bool operator==(const SocketAddress& other) const;
  bool operator!=(const SocketAddress& other) const { return !(*this == other); }
  // By IP, then host name when both IPs are 0, then port.
  bool operator<(const SocketAddress& other) const;

  // Dotted decimal of a host-order IP.
  static std::string IPToString(uint32_t ip);
  // Strict dotted decimal ("a.b.c.d", each 0..255) to a host-order IP.
  // False (and *ip untouched) for anything else.
  static bool StringToIP(const std::string& text, uint32_t* ip);

  // The one address-class rule of the engine, the host and the servers: true
  // for a host-order IP that a peer elsewhere cannot reach as it is, i.e. 0
  // (unset) or one in 10/8, 127/8, 172.16/12 or 192.168/16.
  static bool IsPrivateIP(uint32_t ip);
  // The first IP of the list that is not private, else its first, else 0.
  static uint32_t ChooseLocalIP(const std::vector<uint32_t>& ips);

private:
  std::string hostname_;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
};

} // namespace vod
