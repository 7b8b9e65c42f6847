// The unit of work of a message loop: a handler, an id chosen by the
// handler's module, an optional owned payload, and a dispatch deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace vod {

class MessageHandler;

// Wildcard id for Clear: matches every id of a handler.
inline constexpr uint32_t kMQIdAny = 0xFFFFFFFF;
// Deferred deletion: the queue destroys the payload when it reaches the
// message and never dispatches it.
inline constexpr uint32_t kMQIdDispose = 0xFFFFFFFE;

// Base of every payload; destroyed through the virtual destructor by whoever
// owns the message at the time (the queue, or the handler after dispatch).
struct MessageData {
  MessageData() = default;
  MessageData(const MessageData&) = delete;
  MessageData& operator=(const MessageData&) = delete;
  virtual ~MessageData();
};

// A payload holding a plain value.
template <class T> class TypedMessageData : public MessageData {
public:
  explicit TypedMessageData(T data) : data_(std::move(data)) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

private:
  T data_;
};

// A payload owning an object; the object dies with the message. This is how
// deferred deletion travels through a queue.
template <class T> class DisposeData : public MessageData {
public:
  explicit DisposeData(std::unique_ptr<T> data) : data_(std::move(data)) {}
  T* data() const { return data_.get(); }
  // Hands the object back (the message then holds nothing).
  std::unique_ptr<T> Release() { return std::move(data_); }

private:
  std::unique_ptr<T> data_;
};

// Move-only. The message owns `data` until it is dispatched; OnMessage may
// take it (std::move(msg->data)); whatever is left is destroyed after
// OnMessage returns.
struct Message {
  Message() = default;
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  MessageHandler* handler = nullptr; // not owned
  uint32_t message_id = 0;
  std::unique_ptr<MessageData> data;
  // 0, or the tick by which the message should have been dispatched.
  uint32_t ts_sensitive = 0;
};

// A message waiting for its trigger tick in a queue's delayed list.
// `sequence` orders messages with the same trigger in posting order.
struct DelayedMessage {
  int cms_delay = 0;
  uint32_t msg_trigger = 0;
  uint64_t sequence = 0;
  Message msg;
};

} // namespace vod
