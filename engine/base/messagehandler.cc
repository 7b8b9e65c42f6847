/*
 * Removes a dying handler's queued messages from every registered queue.
 */
#include "engine/base/messagehandler.h"

#include "engine/base/messagequeuemanager.h"

namespace vod {

MessageHandler::~MessageHandler() {
  MessageQueueManager::ClearHandler(this);
}

} // namespace vod
