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
// listening socket; the second (non-blocking) is served by this channel's own
// poll thread, which passes each datagram to a CRawDatagramCC. A reuseport
// group indexes sockets in bind order, which is why the binds go A then B.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vod {

class CRawDatagramCC;

class CRawChannel {
public:
  // Largest datagram read from the raw socket.
  static constexpr size_t kMaxDatagramBytes = 65536;

  // Binds both sockets to `port` and attaches the filter. Fails (null, with
  // *error set) when the port is taken by anyone — it is first tried with a
  // socket that does not share, so that another process's reuseport group
  // (or a UDT channel still closing) is never joined — or when a call fails.
  static std::unique_ptr<CRawChannel> Open(uint16_t port, std::string* error);

  // Stops the poll thread and closes what this channel still owns.
  ~CRawChannel();
  CRawChannel(const CRawChannel&) = delete;
  CRawChannel& operator=(const CRawChannel&) = delete;

  // The socket for UDT (UDT::bind2 takes it over); -1 once taken.
  int TakeUdtSocket();
  // The raw socket (owned by the channel).
  int raw_fd() const { return raw_fd_; }
  uint16_t port() const { return port_; }

  // Starts the poll thread, which hands datagrams to `endpoint` (not owned;
  // it must outlive Stop). False when the thread cannot start.
  bool Start(CRawDatagramCC* endpoint);
  // Wakes and joins the poll thread. Any thread but the poll thread.
  void Stop();

private:
  CRawChannel() = default;
  void PollLoop(CRawDatagramCC* endpoint);
  // Reads every datagram waiting on the raw socket.
  void Drain(CRawDatagramCC* endpoint, std::vector<uint8_t>* buffer);

  uint16_t port_ = 0;
  int udt_fd_ = -1;
  int raw_fd_ = -1;
  int wake_fd_ = -1; // eventfd
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace vod
