// The peer TCP transport's own framing ([len u32 BE][bytes]) as
// AsyncTCPSocket reads it: the input arrives through a socket in slices of
// the sizes the fuzzer picks, with the frame limit of peer connections or a
// small one, and the frames that come out are read as message packets, as
// the TCP client reads them. A slot may close or destroy the socket after
// some frame, as a client that drops the connection does.
//
// Input: [flags u8][slice sizes: 4 × u8][stream bytes...]. flags bit 0: a
// limit of 64 bytes instead of the peer limit; bits 1-3: after which frame
// (1-7; 0 = never) the slot acts; bit 4: destroy rather than close.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/base/asynctcpsocket.h"
#include "engine/base/thread.h"
#include "engine/base/threadmanager.h"
#include "engine/base/trafficmeter.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/peerbytebudget.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

// A connected stream whose received bytes are the fuzzer's, in slices.
class InputSocket : public vod::AsyncSocket {
public:
  InputSocket(const uint8_t* data, size_t size, const uint8_t* slices)
      : data_(data), size_(size), slices_(slices) {}

  bool Drained() const { return pos_ == size_; }

  vod::SocketAddress GetLocalAddress() const override { return {0x7F000001, 2}; }
  vod::SocketAddress GetRemoteAddress() const override { return {0x7F000001, 1}; }
  int Bind(const vod::SocketAddress&) override { return 0; }
  int Connect(const vod::SocketAddress&) override { return 0; }
  int Send(const void*, size_t len) override { return static_cast<int>(len); }
  int SendTo(const void*, size_t len, const vod::SocketAddress&) override {
    return static_cast<int>(len);
  }
  int Recv(void* buffer, size_t len) override {
    if (pos_ == size_) {
      error_ = EAGAIN;
      return -1;
    }
    // Slice sizes 1..256, cycling through the four the input gives.
    const size_t slice = size_t{slices_[turn_++ % 4]} + 1;
    const size_t n = std::min({len, slice, size_ - pos_});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int RecvFrom(void* buffer, size_t len, vod::SocketAddress*) override { return Recv(buffer, len); }
  int Listen(int) override { return -1; }
  std::unique_ptr<vod::AsyncSocket> Accept(vod::SocketAddress*) override { return nullptr; }
  int Close() override {
    state_ = CS_CLOSED;
    return 0;
  }
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return state_; }
  int SetOption(Option, int) override { return 0; }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  const uint8_t* slices_;
  size_t turn_ = 0;
  int error_ = 0;
  ConnState state_ = CS_CONNECTED;
};

class Reader : public vod::HasSlots {
public:
  void OnFrame(const char* data, size_t len, const vod::SocketAddress&,
               vod::AsyncTCPSocket* socket) {
    Check(len <= limit);
    vod::PacketPtr packet = vod::ParsePacket({reinterpret_cast<const uint8_t*>(data), len});
    if (packet != nullptr)
      Check(packet->SerializedLength() <= len);
    if (++frames != act_after)
      return;
    if (destroy)
      owner->reset(); // the socket goes from inside its own signal
    else
      socket->Close();
  }
  void OnClose(vod::AsyncTCPSocket*, int err) {
    Check(err == EMSGSIZE);
    closed_for_size = true;
  }

  uint32_t limit = 0;
  int frames = 0;
  int act_after = 0;
  bool destroy = false;
  bool closed_for_size = false;
  std::unique_ptr<vod::AsyncTCPSocket>* owner = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5)
    return 0;
  static vod::Thread engine; // never started: its queue is cleared here
  static vod::TrafficMeter meter;
  vod::ThreadManager::Instance()->SetCurrent(&engine);
  const uint8_t flags = data[0];
  auto input = std::make_unique<InputSocket>(data + 5, size - 5, data + 1);
  InputSocket* raw = input.get();
  auto socket = std::make_unique<vod::AsyncTCPSocket>(std::move(input), &engine, &meter);
  Reader reader;
  reader.limit = (flags & 1) != 0 ? 64 : static_cast<uint32_t>(vod::kMaxPeerPacketBytes);
  reader.act_after = (flags >> 1) & 7;
  reader.destroy = (flags & 0x10) != 0;
  reader.owner = &socket;
  socket->SetMaxFrameLength(reader.limit);
  socket->SignalReadPacket.Connect(&reader, &Reader::OnFrame);
  socket->SignalClose.Connect(&reader, &Reader::OnClose);
  // One read event per slice, as the socket server would give them.
  while (socket != nullptr && socket->GetState() == vod::AsyncSocket::CS_CONNECTED &&
         !raw->Drained())
    raw->SignalReadEvent(raw);
  socket.reset();
  engine.Clear(nullptr);
  return 0;
}
