#include "engine/udtsrv/rawchannel.h"

#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/base/logging.h"
#include "engine/base/socketaddress.h"
#include "engine/udtsrv/rawdatagramcc.h"
#include "engine/wire/rawdatagram.h"

namespace vod {
namespace {

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A UDP socket bound to 0.0.0.0:port; -1 (with *error) on failure.
int BindUdp(uint16_t port, bool reuseport, bool nonblocking, std::string* error) {
  const int fd =
      ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) {
    *error = ErrnoText("socket");
    return -1;
  }
  const int one = 1;
  if (reuseport && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
    *error = ErrnoText("SO_REUSEPORT");
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  SocketAddress(0, port).ToSockAddr(&addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = ErrnoText("bind");
    ::close(fd);
    return -1;
  }
  return fd;
}

// Steers raw datagrams to group index 1 (the raw socket), all else to 0.
bool AttachDemultiplexer(int fd, std::string* error) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x7fff0000),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRawPacketType << 16, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kRawSocketIdFlag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) != 0) {
    *error = ErrnoText("SO_ATTACH_REUSEPORT_CBPF");
    return false;
  }
  return true;
}

} // namespace

std::unique_ptr<CRawChannel> CRawChannel::Open(uint16_t port, std::string* error) {
  // A socket that does not share fails on any port in use, including one
  // held by another reuseport group that ours would silently join.
  const int probe = BindUdp(port, false, false, error);
  if (probe < 0)
    return nullptr;
  ::close(probe);

  std::unique_ptr<CRawChannel> channel(new CRawChannel());
  channel->port_ = port;
  channel->udt_fd_ = BindUdp(port, true, false, error);
  if (channel->udt_fd_ < 0)
    return nullptr;
  channel->raw_fd_ = BindUdp(port, true, true, error);
  if (channel->raw_fd_ < 0)
    return nullptr;
  if (!AttachDemultiplexer(channel->udt_fd_, error))
    return nullptr;
  channel->buffer_.resize(kMaxDatagramBytes);
  return channel;
}

CRawChannel::~CRawChannel() {
  for (int fd : {udt_fd_, raw_fd_}) {
    if (fd >= 0)
      ::close(fd);
  }
}

int CRawChannel::TakeUdtSocket() {
  const int fd = udt_fd_;
  udt_fd_ = -1;
  return fd;
}

size_t CRawChannel::Drain(CRawDatagramCC* endpoint, size_t max) {
  std::vector<uint8_t>& buffer = buffer_;
  size_t count = 0;
  // A flood must not keep the loop from its UDT sockets: the rest waits for
  // the next pass (the socket stays readable).
  while (count < max) {
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(raw_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // An ICMP "port unreachable" for an earlier send surfaces here as
      // ECONNREFUSED on some systems; it concerns no datagram of ours.
      if (errno == EINTR || errno == ECONNREFUSED)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        LOG_ERRNO(LS_WARNING) << "raw datagram channel recvfrom";
      return count;
    }
    ++count;
    if (from_len < static_cast<socklen_t>(sizeof(sockaddr_in)) || from.sin_family != AF_INET)
      continue;
    SocketAddress sender;
    sender.FromSockAddr(from);
    endpoint->OnRawPacket(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), sender);
  }
  return count;
}

} // namespace vod
