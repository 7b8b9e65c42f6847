// The raw datagram endpoint of the engine's UDT port: sends one message
// packet as one raw datagram (see rawdatagram.h) from the port that UDT uses,
// and hands every raw datagram that arrives on that port to one registered
// receiver.
//
// It sits beside UDT rather than inside it: the port is served by two UDP
// sockets in one SO_REUSEPORT group, and a kernel filter steers raw datagrams
// to the second one (CRawChannel); this object holds the receiver back
// pointer and the two hooks. CUDTSrv owns it for as long as it owns its port;
// others reach it through CUDTSrv::raw_endpoint() and must not keep it past
// CUDTSrv::Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "engine/base/socketaddress.h"
#include "engine/udtsrv/rawdatagramreceiver.h"

namespace vod {

class CMsgPacket;

class CRawDatagramCC {
public:
  // Sends `bytes` (raw header prepended) from the raw socket `fd`, stamping
  // `socket_id` (the port's UDT listener) in the header. `fd` is not owned.
  CRawDatagramCC(int fd, uint32_t socket_id);
  CRawDatagramCC(const CRawDatagramCC&) = delete;
  CRawDatagramCC& operator=(const CRawDatagramCC&) = delete;
  ~CRawDatagramCC();

  // Sets the one receiver of inbound raw datagrams (the tracker client).
  // False, and nothing changes, when another receiver is already set ("Another
  // socket is already receiving UDP on the same port"). Null detaches the
  // current one: once this returns, no call reaches the old receiver. Any
  // thread except from inside OnRawDatagram.
  bool SetReceiver(CRawDatagramReceiver* receiver);
  bool has_receiver() const;

  // Sends one raw datagram holding `bytes` to `to`. False when the payload
  // is larger than kRawMaxPayloadBytes, `to` has no IP or port, or the
  // system refuses the send (logged). Thread-safe (a sendto of one datagram).
  bool SendRaw(std::span<const uint8_t> bytes, const SocketAddress& to);
  // The serialized packet as one raw datagram.
  bool SendRaw(const CMsgPacket& packet, const SocketAddress& to);

  // Called by the raw channel's poll thread for every datagram that reached
  // the raw socket. Drops what is not a raw datagram; hands the rest, without
  // its header, to the receiver when one is set.
  void OnRawPacket(std::span<const uint8_t> datagram, const SocketAddress& from);

  uint64_t sent_count() const;
  uint64_t received_count() const;

private:
  const int fd_;
  const uint32_t socket_id_;

  mutable std::mutex receiver_mutex_;
  CRawDatagramReceiver* receiver_ = nullptr; // guarded by receiver_mutex_; not owned
  uint64_t received_ = 0;                    // guarded by receiver_mutex_
  mutable std::mutex send_mutex_;
  uint64_t sent_ = 0; // guarded by send_mutex_
};

} // namespace vod
