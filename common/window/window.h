// A named top-level window of this process, as other processes of the same
// user find it: its class name is an abstract socket name, bound for as long
// as the window exists (so creating one fails while another process holds
// the name: that is how a program refuses to run twice). Child windows are
// (id, text) entries that other processes can search by text. Messages sent
// to the window or a child run on the owner's WindowLoop, one at a time.
//
// Invariants: texts_ is guarded by mutex_ (the socket thread reads it);
// procs_ is touched only on the loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/window/windowloop.h"
#include "common/window/windowprocedure.h"
#include "common/window/windowprotocol.h"

namespace vod {

class WindowServer;

class Window {
public:
  // Binds the class name and starts answering. Null when the name is held by
  // another window (of this or another process; *error = EADDRINUSE) or a
  // socket call fails (*error = its errno; EINVAL for a bad class name).
  // `loop` and `proc` are not owned and must outlive the window; `proc` may be
  // null (messages to the window itself then return 0). Loop thread.
  static std::unique_ptr<Window> Create(WindowLoop* loop, const std::string& class_name,
                                        const std::string& text, WindowProcedure* proc,
                                        int* error = nullptr);
  // Unbinds the name; queued messages are dropped (their senders see the
  // window gone). Loop thread, also from inside a message of this window.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Adds child `id` (not 0) with `text`; its messages go to `proc` (not owned,
  // may be null). False when the id is 0 or taken, the text is longer than
  // kMaxWindowTextBytes or there are kMaxChildWindows children. Loop thread.
  bool AddChild(uint32_t id, const std::string& text, WindowProcedure* proc);
  // Loop thread.
  void RemoveChild(uint32_t id);
  // Sets the text of child `id`, or of the window itself for 0; visible to
  // other processes at once. False for an unknown id or a text longer than
  // kMaxWindowTextBytes. Loop thread.
  bool SetText(uint32_t id, const std::string& text);
  // Any thread.
  std::string GetText(uint32_t id) const;
  const std::string& class_name() const { return class_name_; }

private:
  Window(WindowLoop* loop, std::string class_name, std::string text, WindowProcedure* proc);
  // Runs a copy-data or message request on the loop thread and replies.
  void Dispatch(uint64_t conn, const WindowRequest& request);

  WindowLoop* loop_;
  const std::string class_name_;
  std::map<uint32_t, WindowProcedure*> procs_; // 0 = the window itself
  mutable std::mutex mutex_;
  std::map<uint32_t, std::string> texts_; // guarded by mutex_; 0 = the window itself
  std::unique_ptr<WindowServer> server_;
  // Expires with the window: a message whose handler destroyed the window
  // must not touch it afterwards.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace vod
