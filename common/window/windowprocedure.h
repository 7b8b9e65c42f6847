// What a window's owner implements to receive the messages sent to it, and the
// record of one message.
#pragma once

#include <cstdint>
#include <span>

namespace vod {

// Message numbers that mean the same here as on Windows.
inline constexpr uint32_t kWmCopyData = 0x004A;
inline constexpr uint32_t kWmUser = 0x0400;

struct WindowMessage {
  uint32_t message = 0; // kWmCopyData for copy data
  uint64_t wparam = 0;
  int64_t lparam = 0;
  uint64_t copy_tag = 0;                // kWmCopyData: dwData
  std::span<const uint8_t> copy_data{}; // kWmCopyData: the bytes, valid during the call only
};

class WindowProcedure {
public:
  virtual ~WindowProcedure() = default;
  // Handles one message sent to the window; the result goes back to the sender.
  // Runs on the owner's loop thread, one message at a time.
  virtual int64_t OnWindowMessage(const WindowMessage& message) = 0;
};

} // namespace vod
