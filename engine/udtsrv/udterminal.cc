/*
 * Wraps one UDT socket with an input vector and a ByteBuffer for output. The network loop reads
 * into input with ReceiveOnce, cuts it into packets with ExtractPackets and drains output with
 * Send. Watch and Unwatch track the socket's one UDT epoll registration, and every close or
 * release goes through Unwatch first. A terminal with no socket still takes output, which waits
 * until a socket is adopted.
 */
#include "engine/udtsrv/udterminal.h"

#include <algorithm>
#include <cstring>
#include <udt/udt.h>

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/wire/packetpool.h"

namespace vod {
namespace {

constexpr int kUdtErrNoData = 6002;
constexpr int kUdtErrBufferFull = 6001;

void SetNonBlocking(int socket) {
  // With both directions non-blocking, UDT reports the no-data and buffer-full codes that
  // ReceiveOnce and Send take as "stop for now" instead of waiting.
  const bool no = false;
  UDT::setsockopt(socket, 0, UDT_SNDSYN, &no, sizeof(no));
  UDT::setsockopt(socket, 0, UDT_RCVSYN, &no, sizeof(no));
  const linger no_linger{0, 0};
  UDT::setsockopt(socket, 0, UDT_LINGER, &no_linger, sizeof(no_linger));
}

} // namespace

const char* TerminalKindName(TerminalKind kind) {
  return kind == TerminalKind::kCommand ? "CMD" : "DATA";
}

UDTTerminal::UDTTerminal(const SocketAddress& peer, TerminalKind kind)
    : peer_(peer), key_(KeyOf(peer)), kind_(kind) {}

UDTTerminal::~UDTTerminal() {
  CloseSocket();
}

std::string UDTTerminal::KeyOf(const SocketAddress& address) {
  return SocketAddress::IPToString(address.ip()) + ":" + std::to_string(address.port());
}

void UDTTerminal::SetPeer(const SocketAddress& peer) {
  peer_ = peer;
  key_ = KeyOf(peer);
}

void UDTTerminal::AdoptSocket(int socket) {
  // Any socket already held is closed first, so a terminal never owns two.
  CloseSocket();
  socket_ = socket;
  SetNonBlocking(socket_);
}

void UDTTerminal::SetRawSocket(int socket) {
  CloseSocket();
  socket_ = socket;
}

int UDTTerminal::ReleaseSocket() {
  // Unwatch runs while socket_ still names the socket, because it removes a registration only when
  // there is one.
  Unwatch();
  const int s = socket_;
  socket_ = kNoSocket;
  return s;
}

bool UDTTerminal::Watch(int epoll, int events, bool renew) {
  if (socket_ == kNoSocket)
    return false;
  // Example: a socket watched for IN in the same epoll and asked for IN again returns at once;
  // asked for IN and OUT, it is removed and added again.
  if (!renew && epoll == watch_epoll_ && events == watched_events_)
    return true;
  // Removing first drops what UDT reported for the old events; adding makes
  // it look at the socket's present state.
  Unwatch();
  if (UDT::epoll_add_usock(epoll, socket_, &events) == UDT::ERROR)
    return false;
  watch_epoll_ = epoll;
  watched_events_ = events;
  return true;
}

void UDTTerminal::Unwatch() {
  if (watch_epoll_ >= 0 && socket_ != kNoSocket)
    UDT::epoll_remove_usock(watch_epoll_, socket_);
  ForgetWatch();
}

void UDTTerminal::ForgetWatch() {
  watch_epoll_ = -1;
  watched_events_ = 0;
}

void UDTTerminal::CloseSocket() {
  Unwatch();
  if (socket_ != kNoSocket) {
    UDT::close(socket_);
    socket_ = kNoSocket;
  }
}

bool UDTTerminal::IsLive() const {
  if (socket_ == kNoSocket)
    return false;
  UDT::TRACEINFO perf;
  return UDT::perfmon(socket_, &perf, true) != UDT::ERROR;
}

void UDTTerminal::ConsumeInput(size_t n) {
  // n is clamped to what is buffered, so consuming more than is held just empties the input.
  input_start_ += std::min(n, buffered_input());
  // Once everything is read, the vector is emptied but keeps its capacity, and the offset restarts
  // at 0.
  if (input_start_ == input_.size()) {
    input_.clear();
    input_start_ = 0;
  }
}

void UDTTerminal::DiscardInput() {
  // Swapping with an empty vector gives the storage back, which clear alone would keep.
  std::vector<uint8_t>().swap(input_);
  input_start_ = 0;
}

void UDTTerminal::AppendInput(std::span<const uint8_t> bytes) {
  if (bytes.empty())
    return;
  // Compact, then grow by doubling, never beyond the cut plus one read.
  if (input_start_ != 0) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_start_));
    input_start_ = 0;
  }
  const size_t needed = input_.size() + bytes.size();
  if (needed > input_.capacity()) {
    // Example: with capacity 1000 and 1100 bytes needed, it reserves 2000, capped at
    // kMaxBufferedInput + kMaxReadBytes unless the bytes needed are more than that cap.
    const size_t limit = std::max(kMaxBufferedInput + kMaxReadBytes, needed);
    input_.reserve(std::min(std::max(needed, input_.capacity() * 2), limit));
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

bool UDTTerminal::ExtractPackets(const std::function<void(PacketPtr)>& dispatch) {
  for (;;) {
    // A null packet means the front of the input does not yet hold a whole packet.
    PacketPtr packet = ParsePacket(input());
    if (!packet)
      break;
    ConsumeInput(packet->SerializedLength());
    dispatch(std::move(packet));
  }
  // The 32-bit little-endian value at offset 3 of the next header is checked: when header plus
  // announced body would pass kMaxBufferedInput, the packet can never fit, so waiting for more
  // bytes would only grow the buffer.
  const bool announces_more = buffered_input() >= kPacketHeaderBytes &&
                              LoadLE32(input().data() + 3) > kMaxBufferedInput - kPacketHeaderBytes;
  if (buffered_input() <= kMaxBufferedInput && !announces_more)
    return false;
  DiscardInput();
  return true;
}

void UDTTerminal::TakeOutputOf(UDTTerminal* other) {
  if (other == nullptr || other == this)
    return;
  // The other terminal's bytes go behind this one's, and the other terminal is left with no
  // output.
  const auto bytes = other->output_.Bytes();
  output_.WriteBytes(bytes.data(), bytes.size());
  other->output_.Clear();
}

TerminalIo UDTTerminal::ReceiveOnce(std::span<uint8_t> scratch, uint64_t* received, bool* full) {
  *full = false;
  if (socket_ == kNoSocket)
    return TerminalIo::kFailed;
  if (scratch.size() > kMaxReadBytes)
    scratch = scratch.first(kMaxReadBytes);
  size_t filled = 0;
  while (filled < scratch.size()) {
    const int n = UDT::recv(socket_, reinterpret_cast<char*>(scratch.data() + filled),
                            static_cast<int>(scratch.size() - filled), 0);
    if (n == UDT::ERROR) {
      // No data means the socket is drained for now; what was read so far is kept and the pass
      // ends normally.
      if (UDT::getlasterror_code() == kUdtErrNoData)
        break;
      return TerminalIo::kFailed;
    }
    if (n <= 0)
      break;
    filled += static_cast<size_t>(n);
  }
  AppendInput(scratch.first(filled));
  *received += filled;
  *full = filled == scratch.size();
  return TerminalIo::kOk;
}

TerminalIo UDTTerminal::Send(uint64_t* sent) {
  if (socket_ == kNoSocket)
    return TerminalIo::kFailed;
  while (output_.Length() > 0) {
    // Example: 2500 queued bytes go out as 1024, 1024 and 452, unless UDT takes fewer or reports
    // its buffer full.
    const size_t slice = std::min(output_.Length(), kSendSliceBytes);
    const int n = UDT::send(socket_, output_.Data(), static_cast<int>(slice), 0);
    if (n == UDT::ERROR) {
      // A full buffer ends the pass with kOk; the rest of the output stays queued for the next
      // one.
      if (UDT::getlasterror_code() == kUdtErrBufferFull)
        break;
      return TerminalIo::kFailed;
    }
    if (n <= 0)
      break;
    // Only the bytes UDT took are removed, so after a partial send the rest stays at the front.
    output_.Consume(static_cast<size_t>(n));
    *sent += static_cast<uint64_t>(n);
  }
  return TerminalIo::kOk;
}

} // namespace vod
