// A thread's message queue: posted messages in FIFO order, delayed messages in
// trigger order, and a socket server to wait on in between.
//
// Invariants (all under mutex_): every message in posted_ and delayed_ has one
// entry in pending_; the peeked message (when peek_kept_) has none. Payloads
// are destroyed with no queue lock held, because a payload's destructor may
// itself be a MessageHandler's that clears queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/message.h"
#include "engine/base/socketserver.h"

namespace vod {

class MessageQueue {
public:
  // A time-sensitive message should be dispatched within this many ms.
  static constexpr int kMaxMsgLatency = 150;

  // `ss` is not owned; null makes the queue create and own a
  // PhysicalSocketServer.
  explicit MessageQueue(SocketServer* ss = nullptr);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  // Leaves the MessageQueueManager, destroys every queued payload, and the
  // socket server when owned. Any thread, once no loop runs on the queue.
  virtual ~MessageQueue();

  // Sets the quitting flag and wakes the socket server. Any thread. Get then
  // returns false once the posted messages are drained; new posts are dropped.
  virtual void Quit();
  // Any thread.
  virtual bool IsQuitting();
  // Clears the quitting flag. Any thread.
  virtual void Restart();

  // Waits up to `cms` ms (-1: forever) for the next due message and moves it
  // into *pmsg (true). Dispose messages are destroyed on the way and never
  // returned. False when quitting with nothing posted, or when the time is
  // up. Waits on the socket server, dispatching socket events when
  // `process_io`. Owning thread only.
  virtual bool Get(Message* pmsg, int cms = -1, bool process_io = true);
  // Like Get, but the message stays queued for the next Get. *pmsg receives
  // the handler, id and stamp; the payload stays with the queue (pmsg->data
  // is null). Owning thread only.
  virtual bool Peek(Message* pmsg, int cms = 0);

  // Appends a message; with `time_sensitive` it should be dispatched within
  // kMaxMsgLatency ms (a late one is dispatched anyway, with a warning). Takes
  // ownership of `data`. Dropped (data destroyed here) while quitting, except
  // dispose messages, which are kept so that a disposed object never dies
  // inside the call that disposes it. Any thread; wakes the socket server.
  virtual void Post(MessageHandler* phandler, uint32_t id = 0,
                    std::unique_ptr<MessageData> data = nullptr, bool time_sensitive = false);
  // Queues a message for dispatch `cms` ms from now (negative counts as 0).
  // Dropped while quitting. Any thread; wakes the socket server.
  virtual void PostDelayed(int cms, MessageHandler* phandler, uint32_t id = 0,
                           std::unique_ptr<MessageData> data = nullptr);
  // Removes every message for `phandler` (null: any handler) with `id`
  // (kMQIdAny: any id) from the peeked slot, the posted and the delayed
  // lists, and destroys their payloads (after the lock is released). Order of
  // the remaining messages is kept. Any thread.
  virtual void Clear(MessageHandler* phandler, uint32_t id = kMQIdAny);
  // True when a message for exactly (phandler, id) is posted or delayed
  // (the peeked message does not count). Any thread.
  virtual bool HasPending(MessageHandler* phandler, uint32_t id);
  // Calls the handler. A std::exception escaping OnMessage is logged and
  // swallowed so that one handler cannot end the whole loop. Owning thread.
  virtual void Dispatch(Message* pmsg);
  // 0 when something is posted; else ms until the earliest delayed message
  // (0 if overdue), or -1 when none. Any thread.
  virtual int GetDelay();

  // Deferred deletion: `obj` is destroyed when the loop reaches this message
  // (or when the queue is cleared or destroyed), never inside this call.
  // Any thread.
  template <class T> void Dispose(std::unique_ptr<T> obj) {
    if (obj)
      Post(nullptr, kMQIdDispose, std::make_unique<DisposeData<T>>(std::move(obj)));
  }

  // The server this queue waits on; owned by the queue or by its creator.
  SocketServer* socketserver() { return ss_; }

protected:
  friend class MessageQueueManager;

  // Removes the matching messages into *removed; the caller destroys them
  // with no lock held. Takes only this queue's lock.
  void ClearInto(MessageHandler* phandler, uint32_t id, std::vector<Message>* removed);
  // Set by the MessageQueueManager under its own lock.
  void set_registered(bool registered) { registered_.store(registered); }
  bool registered() const { return registered_.load(); }
  // Registers with the manager on first use (manager lock before ours).
  void EnsureRegistered();

private:
  using PendingKey = std::pair<MessageHandler*, uint32_t>;

  void AddPendingLocked(MessageHandler* phandler, uint32_t id);
  void DropPendingLocked(MessageHandler* phandler, uint32_t id);
  // Moves due delayed messages into posted_; returns ms until the next one
  // still waiting, or -1.
  int PromoteDueLocked(uint32_t now);
  enum class PopResult { kEmpty, kMessage, kDispose };
  // Pops the front posted message into *pmsg and says what it is; the
  // caller destroys a disposal with the lock released.
  PopResult PopPostedLocked(uint32_t now, Message* pmsg);

  std::unique_ptr<SocketServer> owned_ss_;
  SocketServer* ss_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> quitting_{false};

  std::mutex mutex_;
  bool peek_kept_ = false;                 // guarded by mutex_
  Message peeked_;                         // guarded by mutex_
  std::deque<Message> posted_;             // guarded by mutex_
  std::vector<DelayedMessage> delayed_;    // guarded by mutex_; a min-heap on trigger
  uint64_t delayed_sequence_ = 0;          // guarded by mutex_
  std::map<PendingKey, uint32_t> pending_; // guarded by mutex_; counts per key
};

} // namespace vod
