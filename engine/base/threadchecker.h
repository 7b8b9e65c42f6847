// Debug-only check that a loop-bound object is used on its loop's thread.
#pragma once

#include <cassert>
#include <thread>

namespace vod {

// Binds to the first thread that asks (or the constructing one). In release
// builds the check compiles to nothing.
class ThreadChecker {
public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}

  // True on the bound thread; binds when detached. Not thread-safe against
  // Detach itself.
  bool IsCurrent() {
    if (owner_ == std::thread::id())
      owner_ = std::this_thread::get_id();
    return owner_ == std::this_thread::get_id();
  }
  // Lets the next caller bind (an object handed to another thread).
  void Detach() { owner_ = std::thread::id(); }

private:
  std::thread::id owner_;
};

} // namespace vod

#ifdef NDEBUG
#define VOD_DCHECK_RUN_ON(checker) ((void)0)
#else
#define VOD_DCHECK_RUN_ON(checker) assert((checker)->IsCurrent())
#endif
