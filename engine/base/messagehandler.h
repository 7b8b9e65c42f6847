// The receiving end of posted and delayed messages.
#pragma once

#include "engine/base/message.h"

namespace vod {

// Derive and implement OnMessage. Destroying a handler removes every message
// still queued for it on every registered queue, so no message ever reaches a
// destroyed handler (a message already taken by a loop on another thread and
// being dispatched at that moment is the destroyer's race to avoid).
class MessageHandler {
public:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
  virtual ~MessageHandler();

  // Runs on the thread of the queue the message was posted to, with no queue
  // lock held. The handler may take msg->data; the rest is destroyed after
  // the call returns. May post, clear, or destroy other handlers and sockets.
  virtual void OnMessage(Message* msg) = 0;
};

} // namespace vod
