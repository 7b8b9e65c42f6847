// Signal emission order and the lifetime rules: receivers and signals
// destroyed, disconnected or connected while an emission runs.
#include "engine/base/sigslot.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vod {
namespace {

using Log = std::vector<std::string>;

// Appends "name:value" to a shared log on each call, then runs action, so a test can change the
// signal or its receivers from inside an emission. Because it derives from HasSlots, a signal can
// drop it when it is destroyed, as the lifetime test checks.
class Receiver : public HasSlots {
public:
  Receiver(Log* log, std::string name) : log_(log), name_(std::move(name)) {}
  void On(int value) {
    log_->push_back(name_ + ":" + std::to_string(value));
    if (action)
      action();
  }
  std::function<void()> action; // run after logging, inside the emission

private:
  // Not owned: the log must outlive the receiver.
  Log* log_;
  std::string name_;
};

TEST(SigslotTest, EmitCallsSlotsInConnectionOrder) {
  Log log;
  Receiver a(&log, "a"), b(&log, "b");
  Signal<int> sig;
  sig.Connect(&b, &Receiver::On);
  sig.Connect(&a, &Receiver::On);
  sig.Emit(1);
  // Calling the signal directly emits just as Emit does.
  sig(2);
  EXPECT_EQ(log, (Log{"b:1", "a:1", "b:2", "a:2"}));
}

TEST(SigslotTest, DestroyedReceiverIsDisconnectedAndDestroyedSignalLeavesReceivers) {
  Log log;
  auto a = std::make_unique<Receiver>(&log, "a");
  Receiver b(&log, "b");
  {
    Signal<int> sig;
    sig.Connect(a.get(), &Receiver::On);
    sig.Connect(&b, &Receiver::On);
    // Destroying a while it is still connected must remove its slot, so Emit(1) reaches only b and
    // never calls into freed memory.
    a.reset();
    sig.Emit(1);
    EXPECT_TRUE(sig.HasConnections());
    sig.Disconnect(&b);
    EXPECT_FALSE(sig.HasConnections());
    // Reconnected so that b still holds a link to sig when sig is destroyed at the closing brace.
    sig.Connect(&b, &Receiver::On);
  }
  // `b` outlives the signal; its destructor must not touch the dead signal
  // (ASan reports it if it does).
  EXPECT_EQ(log, (Log{"b:1"}));
}

TEST(SigslotTest, ChangesDuringEmissionAreSafe) {
  struct Case {
    const char* name;
    // What the first receiver does inside the emission.
    std::function<void(Signal<int>*, std::unique_ptr<Receiver>*, Receiver*)> action;
    Log expected_first;  // first emission
    Log expected_second; // a later emission (when the signal still exists)
  };
  // In the last case, the slot added during emission 1 is skipped in that emission. Emission 2
  // then calls later twice, because it is connected twice and duplicate connections are not
  // merged.
  const Case cases[] = {
      {"destroy a later receiver",
       [](Signal<int>*, std::unique_ptr<Receiver>* later, Receiver*) { later->reset(); },
       {"first:1"},
       {"first:2"}},
      {"disconnect a later receiver",
       [](Signal<int>* sig, std::unique_ptr<Receiver>* later, Receiver*) {
         sig->Disconnect(later->get());
       },
       {"first:1"},
       {"first:2"}},
      {"disconnect itself",
       [](Signal<int>* sig, std::unique_ptr<Receiver>*, Receiver* self) { sig->Disconnect(self); },
       {"first:1", "later:1"},
       {"later:2"}},
      {"connect a new slot: called from the next emission only",
       [](Signal<int>* sig, std::unique_ptr<Receiver>* later, Receiver*) {
         sig->Connect(later->get(), &Receiver::On);
       },
       {"first:1", "later:1"},
       {"first:2", "later:2", "later:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    Signal<int> sig;
    Receiver first(&log, "first");
    auto later = std::make_unique<Receiver>(&log, "later");
    sig.Connect(&first, &Receiver::On);
    sig.Connect(later.get(), &Receiver::On);
    bool done = false;
    // The done flag makes the action run once, inside emission 1, so emission 2 shows only its
    // lasting effect.
    first.action = [&] {
      if (!done) {
        done = true;
        c.action(&sig, &later, &first);
      }
    };
    sig.Emit(1);
    EXPECT_EQ(log, c.expected_first);
    log.clear();
    sig.Emit(2);
    EXPECT_EQ(log, c.expected_second);
  }
}

TEST(SigslotTest, SignalDestroyedBySlotStopsTheEmission) {
  Log log;
  auto sig = std::make_unique<Signal<int>>();
  Receiver first(&log, "first"), second(&log, "second");
  sig->Connect(&first, &Receiver::On);
  sig->Connect(&second, &Receiver::On);
  // The reset destroys the signal while its Emit is still running. The emission must stop there
  // without calling second or touching the freed signal.
  first.action = [&] { sig.reset(); };
  sig->Emit(1);
  EXPECT_EQ(log, (Log{"first:1"}));
}

TEST(SigslotTest, NestedEmissionOfTheSameSignalSurvivesItsDestruction) {
  Log log;
  auto sig = std::make_unique<Signal<int>>();
  Receiver r(&log, "r");
  sig->Connect(&r, &Receiver::On);
  int depth = 0;
  // At depth 1 the nested Emit(2) logs r:2. At depth 2 the signal is destroyed with two emissions
  // on the stack, and both must unwind without touching it or logging again.
  r.action = [&] {
    if (++depth == 1)
      sig->Emit(2); // nested
    else
      sig.reset(); // destroyed two emissions deep
  };
  sig->Emit(1);
  EXPECT_EQ(log, (Log{"r:1", "r:2"}));
}

} // namespace
} // namespace vod
