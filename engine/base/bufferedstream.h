// The buffering and pacing under every TCP byte stream of the engine: an
// input and an output buffer, at most one bounded receive per read event and
// one send per flush (so that one busy stream does not starve the others of
// its thread), either direction optionally paced by the owner's
// TrafficMeter, and the framing of what is queued and read.
//
// The owner (a connection or a framed socket) keeps its socket and its
// signals; it calls ReadSlice on a read event and FlushSlice on a write
// event, and hands the read-again and flush-again messages this stream posts
// in its name back to it. Errors come back to the owner, which logs them in
// its own words.
//
// Lives on the owner's thread; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/bytebuffer.h"

namespace vod {

class AsyncSocket;
class MessageHandler;
class Thread;
class TrafficMeter;

class BufferedStream {
public:
  enum class Framing {
    // The bytes as they come; the owner parses its input itself.
    kNone,
    // Each frame is a 4-byte big-endian length followed by that many bytes.
    kLengthPrefixed,
  };
  static constexpr size_t kFrameHeaderSize = 4;

  struct Options {
    Framing framing = Framing::kNone;
    // Bytes asked of the socket per read.
    size_t read_size = 65536;
    // Receives the messages below (not owned; the owner of this stream).
    MessageHandler* handler = nullptr;
    uint32_t read_again_id = 0;
    uint32_t flush_again_id = 0;
    // Where they are posted; null: the thread current at posting time.
    Thread* thread = nullptr;
    // Counts the bytes moved and paces (not owned; outlives the stream).
    // Null: nothing is counted and pacing never holds bytes back.
    TrafficMeter* meter = nullptr;
    // Shortest wait before a paced retry.
    int min_wait_ms = 0;
    // After a paced send that used its whole slice with bytes still queued,
    // post the next flush instead of waiting for a write event (which only
    // comes when the kernel buffer was full).
    bool continue_paced_flush = false;
  };

  // What one read did.
  struct ReadResult {
    // > 0: bytes appended to input(); 0: nothing (the peer closed, the socket
    // would block, or a paced retry was posted); -1: socket error in `error`.
    int received = 0;
    // The read filled its whole request: more may be waiting. The owner posts
    // PostReadAgain once it has handled the input.
    bool filled = false;
    int error = 0;
  };

  // Where the front of a length-prefixed input stands.
  enum class FrameState { kIncomplete, kReady, kTooLong };

  explicit BufferedStream(const Options& options);
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  ByteBuffer& input() { return input_; }
  ByteBuffer& output() { return output_; }
  const ByteBuffer& input() const { return input_; }
  const ByteBuffer& output() const { return output_; }

  void set_pace_reads(bool on) { pace_reads_ = on; }
  void set_pace_writes(bool on) { pace_writes_ = on; }
  bool pace_reads() const { return pace_reads_; }
  bool pace_writes() const { return pace_writes_; }
  // Whether moved bytes are counted in the meter's totals (default: yes).
  void set_count_sent(bool on) { count_sent_ = on; }
  void set_count_received(bool on) { count_received_ = on; }
  void set_max_frame_length(uint32_t max) { max_frame_length_ = max; }
  uint32_t max_frame_length() const { return max_frame_length_; }

  // Receives up to read_size bytes (fewer when paced) from `socket` into
  // input(). A paced read that has no budget posts the read-again message.
  ReadResult ReadSlice(AsyncSocket* socket);
  // Sends as much of output() as the socket (and the meter, when paced)
  // takes now. The bytes sent; 0 when nothing could go (would block, or a
  // paced retry was posted); -1 on a socket error (*error set).
  int FlushSlice(AsyncSocket* socket, int* error);

  // Sends `bytes` from the caller's memory when writes are neither paced nor
  // framed and at most kJoinLimit bytes wait in output() (those go first,
  // with the first of `bytes`), and queues only what the socket did not
  // take: a served chunk is not copied into the queue first. Otherwise it
  // queues them and flushes as FlushSlice does. The bytes sent now; -1 on a
  // socket error (*error set; the bytes stay queued).
  int SendOrQueue(AsyncSocket* socket, std::span<const uint8_t> bytes, int* error);
  // Most bytes waiting in output() that SendOrQueue still sends ahead of the
  // caller's bytes rather than queueing these behind them.
  static constexpr size_t kJoinLimit = 64 * 1024;
  // Queues one frame of header + payload in the framing's form. False
  // (nothing queued) when a length-prefixed frame would exceed the limit.
  bool QueueFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // Length-prefixed input: whether a whole frame is at the front. *length
  // gets the announced payload length once its header is in.
  FrameState PeekFrame(uint32_t* length) const;
  // The payload of the frame at the front (only after kReady).
  const char* FramePayload() const { return input_.Data() + kFrameHeaderSize; }
  // Drops the frame at the front (only after kReady).
  void DropFrame(uint32_t length) { input_.Consume(kFrameHeaderSize + length); }

  // Posts the read-again (flush-again) message unless one is pending; after
  // `delay_ms` when positive.
  void PostReadAgain(int delay_ms) { PostOnce(options_.read_again_id, delay_ms); }
  void PostFlushAgain(int delay_ms) { PostOnce(options_.flush_again_id, delay_ms); }
  // Drops pending read-again and flush-again messages.
  void CancelPosts();

private:
  // SendOrQueue with nothing waiting: sends from `bytes`, queues the rest.
  int SendDirect(AsyncSocket* socket, std::span<const uint8_t> bytes, int* error);
  void PostOnce(uint32_t id, int delay_ms);
  int PacedWait(int wait_ms) const;

  Options options_;
  ByteBuffer input_;
  ByteBuffer output_;
  bool pace_reads_ = false;
  bool pace_writes_ = false;
  bool count_sent_ = true;
  bool count_received_ = true;
  uint32_t max_frame_length_ = UINT32_MAX;
};

} // namespace vod
