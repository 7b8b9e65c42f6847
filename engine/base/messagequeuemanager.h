// The process-wide registry of message queues, so that a dying handler can
// remove its messages from every queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/base/message.h"

namespace vod {

class MessageQueue;

// Lock order: the manager's lock, then a queue's lock.
class MessageQueueManager {
public:
  // The registry, created on first use. Any thread.
  static MessageQueueManager* Instance();
  // Deletes the registry (engine shutdown). Every queue still registered is
  // marked unregistered, so a later post re-registers it with a new
  // registry. Call only while no other thread uses queues.
  static void Destroy();
  // Clears (handler, any id) on every registered queue when a registry
  // exists; never creates one. Any thread. Used by ~MessageHandler.
  static void ClearHandler(MessageHandler* handler);

  MessageQueueManager(const MessageQueueManager&) = delete;
  MessageQueueManager& operator=(const MessageQueueManager&) = delete;

  // Registers a queue (idempotent). Any thread.
  void Add(MessageQueue* queue);
  // Unregisters a queue (its destructor does this). Any thread.
  void Remove(MessageQueue* queue);
  // Removes every message of `handler` from every registered queue; the
  // payloads are destroyed after the registry's lock is released. Any thread.
  void Clear(MessageHandler* handler);

  // Number of registered queues (tests).
  size_t SizeForTesting();

private:
  MessageQueueManager() = default;
  ~MessageQueueManager();

  std::mutex mutex_;
  std::vector<MessageQueue*> queues_; // guarded by mutex_; not owned
};

} // namespace vod
