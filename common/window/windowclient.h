// The other side of Window: how a process finds another one's windows and
// sends them messages (FindWindow, FindWindowEx, SendMessage with WM_COPYDATA
// or a numbered message). Every call connects anew, blocks the calling thread
// for at most `timeout`, and talks only to a window owned by the same user.
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace vod {

// A window found by FindWindow (id 0) or one of its children (FindWindowEx).
struct WindowHandle {
  std::string class_name;
  uint32_t id = 0;
};

inline constexpr std::chrono::milliseconds kDefaultWindowTimeout{5000};

// The top-level window of `class_name`, when one exists.
std::optional<WindowHandle> FindWindow(const std::string& class_name,
                                       std::chrono::milliseconds timeout = kDefaultWindowTimeout);

// The user id of the process that holds the name of `class_name`'s window,
// whoever it is (FindWindow sees only our own user's windows); nothing when
// no process holds it.
std::optional<uid_t> WindowNameHolder(const std::string& class_name,
                                      std::chrono::milliseconds timeout = kDefaultWindowTimeout);

// The first direct child of `parent` whose text is exactly `text`. Answered
// even while the owner's loop is busy.
std::optional<WindowHandle> FindWindowEx(const WindowHandle& parent, const std::string& text,
                                         std::chrono::milliseconds timeout = kDefaultWindowTimeout);

// Sends WM_COPYDATA with `tag` as dwData and `data` (at most kMaxCopyDataBytes)
// and waits until the owner's loop has handled it. The handler's result, or
// nothing when there is no such window, the data is too long, the owner
// refused the request or did not answer in time.
std::optional<int64_t> SendCopyData(const WindowHandle& to, uint64_t tag,
                                    std::span<const uint8_t> data,
                                    std::chrono::milliseconds timeout = kDefaultWindowTimeout);

// Sends message number `message` with its parameters and waits for the result,
// as SendCopyData.
std::optional<int64_t> SendWindowMessage(const WindowHandle& to, uint32_t message, uint64_t wparam,
                                         int64_t lparam,
                                         std::chrono::milliseconds timeout = kDefaultWindowTimeout);

} // namespace vod
