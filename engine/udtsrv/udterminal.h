// One UDT connection to one peer address, with its input and output bytes.
//
// A terminal is pending (no socket yet: it holds bytes queued for a peer that
// is expected to connect in), connecting (owned by a connect work) or live
// (socket set, in one of CUDTSrv's maps). Its key is the peer address text
// "a.b.c.d:port". Not thread-safe: CUDTSrv's lock guards terminals in its
// maps; a connect work owns its terminal alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/bytebuffer.h"
#include "engine/base/socketaddress.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peerbytebudget.h"

namespace vod {

enum class TerminalKind : uint8_t { kData = 0, kCommand = 1 };

const char* TerminalKindName(TerminalKind kind);

// What one receive or send pass ended with.
enum class TerminalIo { kOk, kFailed };

class UDTTerminal {
public:
  static constexpr int kNoSocket = -1;
  // A stream whose buffered bytes never form a packet is cut at this size:
  // no peer message is larger.
  static constexpr size_t kMaxBufferedInput = kMaxPeerPacketBytes;
  // Sends go out in slices of this many bytes so that one terminal does not
  // hold the loop.
  static constexpr size_t kSendSliceBytes = 1024;
  // One receive pass reads at most this much.
  static constexpr size_t kMaxReadBytes = 65536;

  UDTTerminal(const SocketAddress& peer, TerminalKind kind);
  // Closes the socket when it has one.
  ~UDTTerminal();
  UDTTerminal(const UDTTerminal&) = delete;
  UDTTerminal& operator=(const UDTTerminal&) = delete;

  // "a.b.c.d:port" of an address, the key of the terminal maps.
  static std::string KeyOf(const SocketAddress& address);

  const SocketAddress& peer() const { return peer_; }
  const std::string& key() const { return key_; }
  // Re-keys the terminal (after NAT_REPLY).
  void SetPeer(const SocketAddress& peer);

  TerminalKind kind() const { return kind_; }
  void set_kind(TerminalKind kind) { kind_ = kind; }
  int socket() const { return socket_; }
  bool pending() const { return socket_ == kNoSocket; }
  bool bound() const { return bound_; }
  void set_bound(bool bound) { bound_ = bound; }
  bool connect_timed_out() const { return connect_timed_out_; }
  void set_connect_timed_out(bool v) { connect_timed_out_ = v; }

  // Takes ownership of an accepted or connected UDT socket and makes it
  // non-blocking with no linger (closing a previous one).
  void AdoptSocket(int socket);
  // Watches the socket in UDT epoll `epoll` for `events` (UDT_EPOLL_IN,
  // UDT_EPOLL_OUT). Nothing happens when that is already so, unless `renew`:
  // registering again makes UDT report the socket's present state, which
  // clears a readiness it left behind (UDT 4.11 can leave "readable" set on
  // a socket whose data was already read). False when UDT refused.
  bool Watch(int epoll, int events, bool renew = false);
  // Stops watching. UDT keeps the last readiness of a socket that is closed
  // while watched, and an epoll would report it for ever, so every way the
  // socket is closed or given up goes through here first.
  void Unwatch();
  // Forgets the registration after its epoll was released.
  void ForgetWatch();
  int watched_events() const { return watched_events_; }
  // Takes a socket exactly as it is (the connect work sets it up itself).
  void SetRawSocket(int socket);
  // Gives the socket up without closing it (kNoSocket afterwards).
  int ReleaseSocket();
  // Closes the socket, if any.
  void CloseSocket();

  // The liveness probe: UDT perfmon (clearing the counters) succeeds. A
  // pending terminal is not live.
  bool IsLive() const;

  // Unparsed received bytes.
  std::span<const uint8_t> input() const {
    return {input_.data() + input_start_, input_.size() - input_start_};
  }
  size_t buffered_input() const { return input_.size() - input_start_; }
  // Bytes of input storage held (tests check that it stays bounded).
  size_t input_capacity() const { return input_.capacity(); }
  // Drops `n` bytes from the front of the input.
  void ConsumeInput(size_t n);
  // Drops every buffered input byte and gives the storage back.
  void DiscardInput();
  // Appends received bytes; storage grows by doubling but never beyond
  // kMaxBufferedInput + kMaxReadBytes.
  void AppendInput(std::span<const uint8_t> bytes);
  // Takes every complete message packet (7 + N bytes each) off the front of
  // the input, in order, and hands each to `dispatch`. Then, when more than
  // kMaxBufferedInput bytes remain or the next packet's header announces
  // more, discards them all and returns true (the caller logs the cut).
  bool ExtractPackets(const std::function<void(PacketPtr)>& dispatch);

  size_t queued_output() const { return output_.Length(); }
  void AppendOutput(std::span<const uint8_t> bytes) {
    output_.WriteBytes(bytes.data(), bytes.size());
  }
  // Moves every queued output byte of `other` behind this one's.
  void TakeOutputOf(UDTTerminal* other);

  // One read of what the socket holds into `scratch` (at most kMaxReadBytes
  // of it; UDT recv until "no data" or the scratch is full), appended to the
  // input. *full tells the caller to extract packets and read again; as the
  // caller extracts (and cuts) after every read, the input never holds more
  // than kMaxBufferedInput + kMaxReadBytes. Bytes read are added to
  // *received.
  TerminalIo ReceiveOnce(std::span<uint8_t> scratch, uint64_t* received, bool* full);
  // Sends queued output in kSendSliceBytes slices until UDT's buffer is full
  // or nothing is left; bytes sent are removed and added to *sent.
  TerminalIo Send(uint64_t* sent);

private:
  SocketAddress peer_;
  std::string key_;
  TerminalKind kind_;
  int socket_ = kNoSocket;
  int watch_epoll_ = -1; // the UDT epoll watching socket_, -1 for none
  int watched_events_ = 0;
  bool bound_ = false;
  bool connect_timed_out_ = false;
  // Input storage grows by doubling up to the cut plus one read, never more;
  // [input_start_, size()) is unread.
  std::vector<uint8_t> input_;
  size_t input_start_ = 0;
  ByteBuffer output_;
};

} // namespace vod
