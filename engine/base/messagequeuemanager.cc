#include "engine/base/messagequeuemanager.h"

#include <algorithm>

#include "engine/base/messagequeue.h"

namespace vod {
namespace {

// Guards the instance pointer itself (creation, destruction, lookup).
std::mutex g_instance_mutex;
MessageQueueManager* g_instance = nullptr; // guarded by g_instance_mutex

} // namespace

MessageQueueManager* MessageQueueManager::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr)
    g_instance = new MessageQueueManager(); // owned by the static; freed in Destroy
  return g_instance;
}

void MessageQueueManager::Destroy() {
  MessageQueueManager* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    doomed = g_instance;
    g_instance = nullptr;
  }
  delete doomed;
}

void MessageQueueManager::ClearHandler(MessageHandler* handler) {
  MessageQueueManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    manager = g_instance;
  }
  if (manager != nullptr)
    manager->Clear(handler);
}

MessageQueueManager::~MessageQueueManager() {
  // Queues that outlive the registry must register again with the next one.
  std::lock_guard<std::mutex> lock(mutex_);
  for (MessageQueue* q : queues_)
    q->set_registered(false);
}

void MessageQueueManager::Add(MessageQueue* queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(queues_.begin(), queues_.end(), queue) == queues_.end())
    queues_.push_back(queue);
  queue->set_registered(true);
}

void MessageQueueManager::Remove(MessageQueue* queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(queues_, queue);
  queue->set_registered(false);
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  std::vector<Message> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MessageQueue* q : queues_)
      q->ClearInto(handler, kMQIdAny, &removed);
  }
  // Payload destructors may clear queues themselves: no lock is held here.
  removed.clear();
}

size_t MessageQueueManager::SizeForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queues_.size();
}

} // namespace vod
