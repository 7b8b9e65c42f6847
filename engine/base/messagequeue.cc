/*
 * Implements a per-thread message queue. Post and PostDelayed append under mutex_ to a FIFO deque
 * or to a trigger-ordered heap, count each message in pending_, and wake the socket server. Get
 * runs on the owning thread: it promotes due delayed messages into the FIFO and pops the front. It
 * destroys disposal payloads outside the lock; when nothing is due, it waits on the socket server
 * for the shorter of the caller's timeout and the next trigger. Peek parks one fetched message in
 * peeked_ for the next Get, and Clear or the manager's ClearInto remove matching messages under
 * the lock but destroy them only after releasing it.
 */
#include "engine/base/messagequeue.h"

#include <algorithm>
#include <exception>

#include "engine/base/logging.h"
#include "engine/base/messagehandler.h"
#include "engine/base/messagequeuemanager.h"
#include "engine/base/physicalsocketserver.h"
#include "engine/platform/ticks.h"

namespace vod {
namespace {

// Heap order for delayed_: std::push_heap keeps the "largest" on top, so the
// earliest trigger must compare largest. Ticks wrap, so triggers are compared
// through their signed difference; equal triggers keep posting order.
bool LaterThan(const DelayedMessage& a, const DelayedMessage& b) {
  // Signed difference, so wrapped ticks still order correctly: a = 5 against b = 0xFFFFFFFB gives
  // 10, so a is later. The heap's front is therefore the earliest trigger.
  const int32_t diff = TimeDiff(a.msg_trigger, b.msg_trigger);
  if (diff != 0)
    return diff > 0;
  // Same trigger: the lower sequence, posted earlier, sits nearer the front.
  return a.sequence > b.sequence;
}

// A null handler is a wildcard here, so Clear(nullptr, kMQIdAny) also takes dispose messages,
// whose handler is null, and destroys their objects.
bool Matches(const Message& msg, MessageHandler* phandler, uint32_t id) {
  return (phandler == nullptr || msg.handler == phandler) &&
         (id == kMQIdAny || msg.message_id == id);
}

} // namespace

// With no server given, ss_ points into owned_ss_; both are members, so the owned server lives
// exactly as long as the queue.
MessageQueue::MessageQueue(SocketServer* ss) : ss_(ss) {
  if (ss_ == nullptr) {
    owned_ss_ = std::make_unique<PhysicalSocketServer>();
    ss_ = owned_ss_.get();
  }
}

// Unregistering first means that, once Remove returns, the manager's Clear, which iterates under
// the same manager lock, can no longer reach this queue. Clear then destroys what is left,
// disposals included, on this thread.
MessageQueue::~MessageQueue() {
  if (registered())
    MessageQueueManager::Instance()->Remove(this);
  Clear(nullptr, kMQIdAny);
}

// The flag is stored before the wake-up, so a Get woken by it sees quitting once posted_ is empty.
void MessageQueue::Quit() {
  quitting_.store(true);
  ss_->WakeUp();
}

bool MessageQueue::IsQuitting() {
  return quitting_.load();
}

void MessageQueue::Restart() {
  quitting_.store(false);
}

void MessageQueue::EnsureRegistered() {
  if (!registered())
    MessageQueueManager::Instance()->Add(this);
}

// Counting per (handler, id) makes HasPending a single map lookup.
void MessageQueue::AddPendingLocked(MessageHandler* phandler, uint32_t id) {
  ++pending_[{phandler, id}];
}

// The key is erased at zero so that HasPending's count() turns false; an absent key is ignored.
void MessageQueue::DropPendingLocked(MessageHandler* phandler, uint32_t id) {
  auto it = pending_.find({phandler, id});
  if (it != pending_.end() && --it->second == 0)
    pending_.erase(it);
}

void MessageQueue::Post(MessageHandler* phandler, uint32_t id, std::unique_ptr<MessageData> data,
                        bool time_sensitive) {
  // Dispose messages pass even while quitting, so the object still dies on the loop, in Clear, or
  // in the destructor.
  if (IsQuitting() && id != kMQIdDispose)
    return; // `data` dies here, as the poster handed it over
  EnsureRegistered();
  Message msg;
  msg.handler = phandler;
  msg.message_id = id;
  msg.data = std::move(data);
  if (time_sensitive) {
    // Deadline = now + 150. 0 is reserved for "not time-sensitive", so a wrapped deadline is
    // bumped: now 0xFFFFFF6A + 150 gives 0, which becomes 1.
    msg.ts_sensitive = TimeAfter(kMaxMsgLatency);
    if (msg.ts_sensitive == 0)
      msg.ts_sensitive = 1; // 0 means "not time-sensitive"
  }
  {
    // The pending count and the list change under one lock, which keeps the header's invariant.
    std::lock_guard<std::mutex> lock(mutex_);
    AddPendingLocked(phandler, id);
    posted_.push_back(std::move(msg));
  }
  // Interrupts a Wait inside Get so the message is seen without waiting out a timeout.
  ss_->WakeUp();
}

void MessageQueue::PostDelayed(int cms, MessageHandler* phandler, uint32_t id,
                               std::unique_ptr<MessageData> data) {
  if (IsQuitting())
    return;
  EnsureRegistered();
  // A negative delay counts as 0: -20 yields trigger = now, and the next Get promotes it.
  cms = std::max(cms, 0);
  DelayedMessage dmsg;
  dmsg.cms_delay = cms;
  dmsg.msg_trigger = TimeAfter(cms);
  dmsg.msg.handler = phandler;
  dmsg.msg.message_id = id;
  dmsg.msg.data = std::move(data);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken under the lock, so sequences follow insertion order even across posting threads.
    dmsg.sequence = delayed_sequence_++;
    AddPendingLocked(phandler, id);
    delayed_.push_back(std::move(dmsg));
    std::push_heap(delayed_.begin(), delayed_.end(), LaterThan);
  }
  // Waking lets Get recompute its wait, since the new trigger may be earlier than the one it waits
  // for.
  ss_->WakeUp();
}

void MessageQueue::ClearInto(MessageHandler* phandler, uint32_t id, std::vector<Message>* removed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The peeked message has no pending_ entry, so nothing is dropped for it. Resetting peeked_
  // leaves a defined empty message.
  if (peek_kept_ && Matches(peeked_, phandler, id)) {
    removed->push_back(std::move(peeked_));
    peeked_ = Message();
    peek_kept_ = false;
  }
  for (auto it = posted_.begin(); it != posted_.end();) {
    if (Matches(*it, phandler, id)) {
      DropPendingLocked(it->handler, it->message_id);
      removed->push_back(std::move(*it));
      it = posted_.erase(it);
    } else {
      ++it;
    }
  }
  // Erasing from the middle of the vector breaks the heap, so it is rebuilt, but only when
  // something was actually removed.
  const size_t before = delayed_.size();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (Matches(it->msg, phandler, id)) {
      DropPendingLocked(it->msg.handler, it->msg.message_id);
      removed->push_back(std::move(it->msg));
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  if (delayed_.size() != before)
    std::make_heap(delayed_.begin(), delayed_.end(), LaterThan);
}

// `removed` dies at the end of this function, after ClearInto released the lock, so a payload
// destructor may itself call Clear.
void MessageQueue::Clear(MessageHandler* phandler, uint32_t id) {
  std::vector<Message> removed;
  ClearInto(phandler, id, &removed);
  // Destroyed here, with no lock held.
}

// Exact lookup: HasPending(h, kMQIdAny) is true only for messages posted with that literal id, not
// for any id.
bool MessageQueue::HasPending(MessageHandler* phandler, uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.count({phandler, id}) != 0;
}

// Every due trigger moves, earliest first, behind what is already posted. pending_ is untouched
// because the message stays queued. Trigger 1000 at now 990 returns 10.
int MessageQueue::PromoteDueLocked(uint32_t now) {
  while (!delayed_.empty()) {
    const int32_t wait = TimeDiff(delayed_.front().msg_trigger, now);
    if (wait > 0)
      return wait;
    std::pop_heap(delayed_.begin(), delayed_.end(), LaterThan);
    posted_.push_back(std::move(delayed_.back().msg));
    delayed_.pop_back();
  }
  return SocketServer::kForever;
}

MessageQueue::PopResult MessageQueue::PopPostedLocked(uint32_t now, Message* pmsg) {
  if (posted_.empty())
    return PopResult::kEmpty;
  Message msg = std::move(posted_.front());
  posted_.pop_front();
  DropPendingLocked(msg.handler, msg.message_id);
  if (msg.ts_sensitive != 0) {
    // late = now - deadline. The logged delay adds kMaxMsgLatency back, giving the time since
    // posting: posted at 1000, deadline 1150, popped at 1200 gives late 50 and a logged 200ms.
    const int32_t late = TimeDiff(now, msg.ts_sensitive);
    if (late > 0) {
      LOG(LS_WARNING) << "MessageQueue::Get"
                      << ": "
                      << "id: " << msg.message_id << "  delay: " << (late + kMaxMsgLatency) << "ms";
    }
  }
  *pmsg = std::move(msg);
  // A disposal is still moved into *pmsg so that the caller destroys it outside the lock.
  return pmsg->message_id == kMQIdDispose ? PopResult::kDispose : PopResult::kMessage;
}

bool MessageQueue::Get(Message* pmsg, int cms, bool process_io) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A peeked message is returned at once, without waiting and even while quitting.
    if (peek_kept_) {
      *pmsg = std::move(peeked_);
      peeked_ = Message();
      peek_kept_ = false;
      return true;
    }
  }
  const uint32_t start = Time();
  uint32_t now = start;
  int elapsed = 0;
  while (true) {
    int next_delay = SocketServer::kForever;
    while (true) {
      Message msg;
      PopResult result;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        next_delay = PromoteDueLocked(now);
        result = PopPostedLocked(now, &msg);
      }
      if (result == PopResult::kMessage) {
        *pmsg = std::move(msg);
        return true;
      }
      if (result == PopResult::kEmpty)
        break;
      // A disposal dies here, unlocked and before anything queued behind it
      // is handed out: its destructor may clear those messages.
    }
    // Quitting is checked only once nothing is posted, so posted messages keep being returned, one
    // per call, until drained.
    if (IsQuitting())
      return false;

    // With a finite timeout, the wait is the shorter of the time left and the next trigger: cms
    // 100, elapsed 30, next trigger 50 gives 50. With kForever, it is the next trigger or
    // kForever.
    int wait = next_delay;
    if (cms != SocketServer::kForever) {
      wait = std::max(0, cms - elapsed);
      if (next_delay != SocketServer::kForever && next_delay < wait)
        wait = next_delay;
    }
    if (!ss_->Wait(wait, process_io))
      return false;

    now = Time();
    elapsed = TimeDiff(now, start);
    // With cms 0 the loop waits 0 ms once, then exits here.
    if (cms != SocketServer::kForever && elapsed >= cms)
      break;
  }
  return false;
}

// The default cms of 0 makes a missing message fail after a single zero wait instead of blocking.
bool MessageQueue::Peek(Message* pmsg, int cms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peek_kept_) {
      pmsg->handler = peeked_.handler;
      pmsg->message_id = peeked_.message_id;
      pmsg->ts_sensitive = peeked_.ts_sensitive;
      // The payload stays with the queue, so the caller's message owns none.
      pmsg->data.reset();
      return true;
    }
  }
  Message msg;
  if (!Get(&msg, cms))
    return false;
  pmsg->handler = msg.handler;
  pmsg->message_id = msg.message_id;
  pmsg->ts_sensitive = msg.ts_sensitive;
  pmsg->data.reset();
  // Stored under the lock because Clear, from any thread, reads and empties peeked_.
  std::lock_guard<std::mutex> lock(mutex_);
  peeked_ = std::move(msg);
  peek_kept_ = true;
  return true;
}

void MessageQueue::Dispatch(Message* pmsg) {
  // Without a handler nothing is called; the payload dies with the caller's message.
  if (pmsg->handler == nullptr)
    return;
  // Only std::exception is caught; anything else thrown by OnMessage propagates out of Dispatch.
  try {
    pmsg->handler->OnMessage(pmsg);
  } catch (const std::exception& e) {
    LOG(LS_ERROR) << "MessageQueue::Dispatch: id " << pmsg->message_id
                  << " left an exception: " << e.what();
  }
}

// Neither promotes nor counts the peeked message. An overdue trigger clamps to 0: trigger 1000 at
// now 1020 gives -20, so the result is 0.
int MessageQueue::GetDelay() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!posted_.empty())
    return 0;
  if (delayed_.empty())
    return SocketServer::kForever;
  return std::max(0, static_cast<int>(TimeDiff(delayed_.front().msg_trigger, Time())));
}

} // namespace vod
