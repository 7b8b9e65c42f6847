/*
 * Moves bytes between an owner's socket and two ByteBuffers, with one bounded receive per
 * ReadSlice and one send per FlushSlice. When pacing is on and a meter is set, each call first
 * asks the meter for a budget. With no budget it posts a retry to the owner's handler through
 * PostOnce and returns; otherwise the budget caps the bytes moved. SendOrQueue sends a caller's
 * bytes from the caller's memory where it can, and QueueFrame and PeekFrame write and inspect the
 * 4-byte length prefix.
 */
#include "engine/base/bufferedstream.h"

#include <algorithm>

#include "engine/base/asyncsocket.h"
#include "engine/base/spanreader.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"

namespace vod {

BufferedStream::BufferedStream(const Options& options) : options_(options) {}

// Keeps paced retries from firing sooner than min_wait_ms: a meter asking for 3 ms with
// min_wait_ms 10 gives a 10 ms wait.
int BufferedStream::PacedWait(int wait_ms) const {
  return std::max(wait_ms, options_.min_wait_ms);
}

BufferedStream::ReadResult BufferedStream::ReadSlice(AsyncSocket* socket) {
  ReadResult result;
  size_t request = options_.read_size;
  // The budget caps the request: read_size 65536 with 10000 bytes allowed asks the socket for
  // 10000.
  if (pace_reads_ && options_.meter != nullptr) {
    const TrafficBudget budget = options_.meter->ReceiveBudget();
    if (!budget.go) {
      PostReadAgain(PacedWait(budget.wait_ms));
      return result;
    }
    request = std::min<size_t>(request, budget.bytes);
  }
  // Received straight into the input buffer; what did not come is given back.
  uint8_t* space = input_.ReserveWriteBuffer(request);
  const int got = socket->Recv(space, request);
  // On failure the whole reservation is given back; a would-block error leaves received at 0, and
  // any other error is reported as -1.
  if (got < 0) {
    input_.Unwrite(request);
    const int err = socket->GetError();
    if (!IsBlockingError(err)) {
      result.received = -1;
      result.error = err;
    }
    return result;
  }
  // Shrinks the reservation to what came: asking 10000 and getting 4000 unwrites 6000, so received
  // is 4000 and filled is false.
  input_.Unwrite(request - static_cast<size_t>(got));
  if (got == 0)
    return result;
  if (count_received_ && options_.meter != nullptr)
    options_.meter->CountReceived(static_cast<uint64_t>(got));
  result.received = got;
  result.filled = static_cast<size_t>(got) == request;
  return result;
}

int BufferedStream::FlushSlice(AsyncSocket* socket, int* error) {
  if (output_.Length() == 0)
    return 0;
  size_t allowed = output_.Length();
  if (pace_writes_ && options_.meter != nullptr) {
    const TrafficBudget budget = options_.meter->SendBudget();
    if (!budget.go) {
      PostFlushAgain(PacedWait(budget.wait_ms));
      return 0;
    }
    allowed = std::min<size_t>(allowed, budget.bytes);
  }
  const int sent = socket->Send(output_.Data(), allowed);
  if (sent < 0) {
    const int err = socket->GetError();
    if (IsBlockingError(err))
      return 0;
    *error = err;
    return -1;
  }
  if (count_sent_ && options_.meter != nullptr)
    options_.meter->CountSent(static_cast<uint64_t>(sent));
  output_.Consume(static_cast<size_t>(sent));
  // Example: budget 8192 with 20000 bytes queued and 8192 sent leaves 11808 with the slice used
  // up, so the next flush is posted at once rather than waiting for a write event.
  if (options_.continue_paced_flush && pace_writes_ && output_.Length() != 0 &&
      static_cast<size_t>(sent) == allowed)
    PostFlushAgain(0);
  return sent;
}

int BufferedStream::SendOrQueue(AsyncSocket* socket, std::span<const uint8_t> bytes, int* error) {
  // Paced or framed writes, or a backlog over kJoinLimit, always go through the queue so that
  // pacing and framing apply to them.
  if (output_.Length() > kJoinLimit || pace_writes_ || options_.framing != Framing::kNone) {
    QueueFrame({}, bytes);
    return FlushSlice(socket, error);
  }
  int queued_sent = 0;
  if (output_.Length() != 0) {
    // A short block waits (an answer's header): it leaves with the first of
    // these bytes, and the megabytes after them are not copied in behind it
    // before anything goes out.
    const size_t joined = std::min(bytes.size(), kJoinLimit);
    // Example: 200 header bytes wait and 1 MB arrives, so 65536 bytes join them and 65736 are
    // flushed.
    output_.WriteBytes(bytes.data(), joined);
    bytes = bytes.subspan(joined);
    queued_sent = FlushSlice(socket, error);
    // If that flush failed, left bytes queued, or used up the input, the rest goes behind the
    // queue to keep byte order; the rest is sent directly only once the queue has drained.
    if (queued_sent < 0 || output_.Length() != 0 || bytes.empty()) {
      output_.WriteBytes(bytes.data(), bytes.size());
      return queued_sent;
    }
  }
  const int direct = SendDirect(socket, bytes, error);
  return direct < 0 ? direct : queued_sent + direct;
}

int BufferedStream::SendDirect(AsyncSocket* socket, std::span<const uint8_t> bytes, int* error) {
  const int sent = socket->Send(bytes.data(), bytes.size());
  size_t taken = 0;
  // A would-block error leaves taken at 0, so all bytes are queued and 0 is returned; any other
  // error queues them all and returns -1.
  if (sent < 0) {
    const int err = socket->GetError();
    if (!IsBlockingError(err)) {
      output_.WriteBytes(bytes.data(), bytes.size());
      *error = err;
      return -1;
    }
  } else {
    taken = static_cast<size_t>(sent);
    if (count_sent_ && options_.meter != nullptr)
      options_.meter->CountSent(taken);
  }
  output_.WriteBytes(bytes.data() + taken, bytes.size() - taken);
  return static_cast<int>(taken);
}

bool BufferedStream::QueueFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  // Example: a 10-byte header and a 90-byte payload become the big-endian length 100 followed by
  // those 100 bytes; kNone writes them with no prefix.
  if (options_.framing == Framing::kLengthPrefixed) {
    const size_t length = header.size() + payload.size();
    if (length > max_frame_length_)
      return false;
    output_.WriteUInt32(static_cast<uint32_t>(length));
  }
  output_.WriteBytes(header.data(), header.size());
  output_.WriteBytes(payload.data(), payload.size());
  return true;
}

BufferedStream::FrameState BufferedStream::PeekFrame(uint32_t* length) const {
  SpanReader reader(input_.Bytes());
  if (!reader.ReadBE32(length))
    return FrameState::kIncomplete;
  if (*length > max_frame_length_)
    return FrameState::kTooLong;
  // Ready only when all announced payload bytes follow the header: a prefix of 5 with 3 bytes
  // after it is still incomplete.
  return reader.Has(*length) ? FrameState::kReady : FrameState::kIncomplete;
}

void BufferedStream::PostOnce(uint32_t id, int delay_ms) {
  Thread* thread = options_.thread != nullptr ? options_.thread : Thread::Current();
  // Skipped while the same handler and id is pending, so repeated calls leave at most one queued;
  // with no thread, nothing is posted.
  if (thread == nullptr || thread->HasPending(options_.handler, id))
    return;
  if (delay_ms > 0)
    thread->PostDelayed(delay_ms, options_.handler, id);
  else
    thread->Post(options_.handler, id);
}

void BufferedStream::CancelPosts() {
  // Only a configured thread is cleared; posts that went to the then-current thread stay pending.
  if (options_.thread == nullptr)
    return;
  options_.thread->Clear(options_.handler, options_.read_again_id);
  options_.thread->Clear(options_.handler, options_.flush_again_id);
}

} // namespace vod
