#include "engine/base/sigslot.h"

namespace vod {

HasSlots::~HasSlots() {
  DisconnectAllSignals();
}

void HasSlots::DisconnectAllSignals() {
  std::multiset<sigslot_internal::SignalBase*> senders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    senders.swap(senders_);
  }
  // Each signal takes its own lock; ours is released so that the order
  // signal -> receiver used by Connect cannot invert.
  for (auto* sender : senders)
    sender->SlotGone(this);
}

void HasSlots::AddSender(sigslot_internal::SignalBase* sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  senders_.insert(sender);
}

void HasSlots::RemoveSender(sigslot_internal::SignalBase* sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = senders_.find(sender);
  if (it != senders_.end())
    senders_.erase(it);
}

} // namespace vod
