// Signals and slots: a socket or module publishes events as Signal<...>; a
// receiver derives from HasSlots and connects member functions.
//
// Rules:
// - A destroyed receiver is disconnected from every signal; a destroyed
//   signal is disconnected from every receiver.
// - Emit calls the connections present when it starts, in connection order,
//   with no lock held. A connection removed during the emission (Disconnect,
//   a receiver destroyed) is skipped from then on; one added during it is
//   called from the next emission. The signal itself may be destroyed by a
//   slot; the emission then stops.
// - A signal and its receivers are used on one thread at a time; the locks
//   keep the bookkeeping sound, not cross-thread destruction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace vod {

class HasSlots;

namespace sigslot_internal {

// What a receiver needs from each signal it is connected to.
class SignalBase {
public:
  virtual ~SignalBase() = default;
  // Drops every connection to `receiver` without telling the receiver.
  virtual void SlotGone(HasSlots* receiver) = 0;
};

} // namespace sigslot_internal

class HasSlots {
public:
  HasSlots() = default;
  HasSlots(const HasSlots&) = delete;
  HasSlots& operator=(const HasSlots&) = delete;
  // Disconnects from every signal still connected.
  virtual ~HasSlots();

  // Disconnects from every signal. Owning thread.
  void DisconnectAllSignals();

private:
  template <class... Args> friend class Signal;

  void AddSender(sigslot_internal::SignalBase* sender);
  void RemoveSender(sigslot_internal::SignalBase* sender);

  std::mutex mutex_;
  std::multiset<sigslot_internal::SignalBase*> senders_; // guarded by mutex_
};

template <class... Args> class Signal : public sigslot_internal::SignalBase {
public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() override {
    // Tell running emissions (a slot destroying the signal) to stop.
    for (EmitFrame* f = emitting_; f != nullptr; f = f->prev)
      f->destroyed = true;
    DisconnectAll();
  }

  // Connects `receiver->method`. The receiver must outlive the connection or
  // disconnect (its destructor does). Owning thread.
  template <class R> void Connect(R* receiver, void (R::*method)(Args...)) {
    using Method = void (R::*)(Args...);
    static_assert(sizeof(Method) <= kMethodSize, "member pointer too large");
    Connection c;
    c.receiver = receiver;
    c.object = receiver;
    std::memcpy(c.method, &method, sizeof(Method));
    c.thunk = [](const Connection& conn, Args... args) {
      Method m;
      std::memcpy(&m, conn.method, sizeof(Method));
      (static_cast<R*>(conn.object)->*m)(args...);
    };
    std::lock_guard<std::mutex> lock(mutex_);
    c.id = next_id_++;
    connections_.push_back(c);
    c.receiver->AddSender(this);
  }

  // Drops every connection to `receiver`. Owning thread.
  void Disconnect(HasSlots* receiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->receiver == receiver) {
        receiver->RemoveSender(this);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Drops every connection. Owning thread.
  void DisconnectAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections_)
      c.receiver->RemoveSender(this);
    connections_.clear();
  }

  bool HasConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !connections_.empty();
  }

  // Calls every connected slot (see the rules atop). Owning thread.
  void Emit(Args... args) {
    uint64_t first_ids[kInlineIds];
    std::vector<uint64_t> more_ids;
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = connections_.size();
      if (count == 0)
        return;
      if (count > kInlineIds)
        more_ids.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        if (count <= kInlineIds)
          first_ids[i] = connections_[i].id;
        else
          more_ids.push_back(connections_[i].id);
      }
    }
    const uint64_t* ids = count <= kInlineIds ? first_ids : more_ids.data();
    EmitFrame frame{false, emitting_};
    emitting_ = &frame;
    for (size_t i = 0; i < count; ++i) {
      Connection c;
      if (!Find(ids[i], &c))
        continue;
      c.thunk(c, args...);
      if (frame.destroyed)
        return; // `this` is gone
    }
    emitting_ = frame.prev;
  }

  void operator()(Args... args) { Emit(args...); }

private:
  static constexpr size_t kMethodSize = 2 * sizeof(void*);
  static constexpr size_t kInlineIds = 4;

  // A plain copyable record, so that a call never runs inside storage that a
  // slot may free by disconnecting.
  struct Connection {
    uint64_t id = 0;
    HasSlots* receiver = nullptr;
    void* object = nullptr; // the receiver as its own class
    alignas(void*) unsigned char method[kMethodSize] = {};
    void (*thunk)(const Connection&, Args...) = nullptr;
  };
  // One per running Emit of this signal (nested emissions chain).
  struct EmitFrame {
    bool destroyed;
    EmitFrame* prev;
  };

  bool Find(uint64_t id, Connection* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
      if (c.id == id) {
        *out = c;
        return true;
      }
    }
    return false;
  }

  void SlotGone(HasSlots* receiver) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(connections_, [receiver](const Connection& c) { return c.receiver == receiver; });
  }

  std::mutex mutex_;
  std::vector<Connection> connections_; // guarded by mutex_; connection order
  uint64_t next_id_ = 1;                // guarded by mutex_
  EmitFrame* emitting_ = nullptr;       // owning thread only
};

} // namespace vod
