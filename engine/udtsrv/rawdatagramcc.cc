/*
 * Builds each outgoing raw datagram as a header stamped with the listener's socket id, followed by
 * the payload, and sends it with sendto on the raw socket; inbound datagrams arrive through
 * OnRawPacket from the network loop's Drain, are checked, counted and passed without their header
 * to the registered receiver. receiver_mutex_ covers the receiver pointer and the received count,
 * so SetReceiver(nullptr) waits out a delivery in progress. send_mutex_ covers only the sent
 * count, so a send never waits on a receiver.
 */
#include "engine/udtsrv/rawdatagramcc.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "engine/base/logging.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/rawdatagram.h"

namespace vod {

CRawDatagramCC::CRawDatagramCC(int fd, uint32_t socket_id) : fd_(fd), socket_id_(socket_id) {}

CRawDatagramCC::~CRawDatagramCC() = default;

bool CRawDatagramCC::SetReceiver(CRawDatagramReceiver* receiver) {
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  // Setting the same receiver again, or null, always succeeds; only a different non-null receiver
  // is refused.
  if (receiver != nullptr && receiver_ != nullptr && receiver_ != receiver) {
    LOG(LS_ERROR) << "Another socket is already receiving UDP on the same port";
    return false;
  }
  receiver_ = receiver;
  return true;
}

bool CRawDatagramCC::has_receiver() const {
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  return receiver_ != nullptr;
}

bool CRawDatagramCC::SendRaw(std::span<const uint8_t> bytes, const SocketAddress& to) {
  if (bytes.size() > kRawMaxPayloadBytes || to.IsAnyIP() || to.port() == 0)
    return false;
  // Example: a 100-byte payload makes a datagram of kRawHeaderBytes + 100 bytes, with the header
  // first.
  std::vector<uint8_t> datagram(kRawHeaderBytes + bytes.size());
  WriteRawHeader(datagram.data(), socket_id_);
  if (!bytes.empty())
    std::memcpy(datagram.data() + kRawHeaderBytes, bytes.data(), bytes.size());
  sockaddr_in addr{};
  to.ToSockAddr(&addr);
  ssize_t n = -1;
  // A refused earlier datagram may be reported on a later call; it says
  // nothing about this one, which is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    do {
      n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (n < 0 && errno == EINTR);
    // Success or any other error ends the loop; n stays negative only when both tries end in
    // ECONNREFUSED or the first ends in another error.
    if (n >= 0 || errno != ECONNREFUSED)
      break;
  }
  if (n < 0) {
    LOG_ERRNO(LS_ERROR) << "sendto: " << to.ToString();
    return false;
  }
  std::lock_guard<std::mutex> lock(send_mutex_);
  ++sent_;
  return true;
}

bool CRawDatagramCC::SendRaw(const CMsgPacket& packet, const SocketAddress& to) {
  std::vector<uint8_t> bytes;
  bytes.reserve(packet.SerializedLength());
  packet.Serialize(&bytes);
  return SendRaw(bytes, to);
}

void CRawDatagramCC::OnRawPacket(std::span<const uint8_t> datagram, const SocketAddress& from) {
  if (!IsRawDatagram(datagram))
    return;
  // The count is taken under the delivery lock, so a datagram is counted even when no receiver is
  // set.
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  ++received_;
  if (receiver_ != nullptr)
    receiver_->OnRawDatagram(datagram.subspan(kRawHeaderBytes), from);
}

uint64_t CRawDatagramCC::sent_count() const {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return sent_;
}

uint64_t CRawDatagramCC::received_count() const {
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  return received_;
}

} // namespace vod
