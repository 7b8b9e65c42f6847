// The UDP side of the engine's P2P port: two UDP sockets in one SO_REUSEPORT
// group bound to 0.0.0.0:port, and a classic BPF program on the group that
// steers every raw datagram (see rawdatagram.h) to the second socket and
// everything else, short datagrams included, to the first:
//
//   ld [0]; and #0x7fff0000; jne #0x004d0000, udt;
//   ld [12]; jset #0x80000000, raw, udt;  raw: ret #1;  udt: ret #0
//
// The first socket (blocking: UDT sets its own receive time-out, and a
// non-blocking one makes UDT's receive thread spin) is handed to UDT for the
// listening socket; the second (non-blocking) is watched by the UDT server's
// network loop, which calls Drain to pass each datagram to a CRawDatagramCC.
// A reuseport group indexes sockets in bind order, which is why the binds go
// A then B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vod {

class CRawDatagramCC;

class CRawChannel {
public:
  // Largest datagram read from the raw socket.
  static constexpr size_t kMaxDatagramBytes = 65536;
  // Most datagrams one Drain reads.
  static constexpr size_t kMaxDatagramsPerDrain = 256;

  // Binds both sockets to `port` and attaches the filter. Fails (null, with
  // *error set) when the port is taken by anyone — it is first tried with a
  // socket that does not share, so that another process's reuseport group
  // (or a UDT channel still closing) is never joined — or when a call fails.
  static std::unique_ptr<CRawChannel> Open(uint16_t port, std::string* error);

  // Closes what this channel still owns.
  ~CRawChannel();
  CRawChannel(const CRawChannel&) = delete;
  CRawChannel& operator=(const CRawChannel&) = delete;

  // The socket for UDT (UDT::bind2 takes it over); -1 once taken.
  int TakeUdtSocket();
  // The raw socket (owned by the channel).
  int raw_fd() const { return raw_fd_; }
  uint16_t port() const { return port_; }

  // Reads the datagrams waiting on the raw socket, at most `max` (it never
  // blocks), and hands each to `endpoint`. The number read. One thread at a
  // time (the network loop's).
  size_t Drain(CRawDatagramCC* endpoint, size_t max = kMaxDatagramsPerDrain);

private:
  CRawChannel() = default;

  uint16_t port_ = 0;
  int udt_fd_ = -1;
  int raw_fd_ = -1;
  std::vector<uint8_t> buffer_; // Drain's
};

} // namespace vod
