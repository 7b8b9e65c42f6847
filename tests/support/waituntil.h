// Waiting in tests without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace vod::test {

// Polls `done` every few milliseconds until it is true or `timeout` passes.
// Returns the last answer of `done`.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace vod::test
