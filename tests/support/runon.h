// Runs a function on an engine thread's loop and waits for it, so tests can
// touch objects that belong to that thread.
#pragma once

#include <functional>

namespace vod {
class Thread;
}

namespace vod::test {

// Posts `fn` to `thread` and blocks until it has run there. When `thread` is
// not running, `fn` runs on the caller's thread instead.
void RunOn(Thread* thread, const std::function<void()>& fn);

} // namespace vod::test
