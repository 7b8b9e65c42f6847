// One conversation of the native-messaging host with the extension: from its
// start the messenger keeps the host program running, and the extension is
// told once when the host is ready (it then gives the page its event).
//
//   host -> extension: {"type":"ready"}                 once, when ready
//                      {"type":"status","ready":B}      answer to "status"
//                      {"type":"error","message":"..."} then the host ends
//   extension -> host: {"type":"status"}
//
// Anything else from the extension (a bad length, bytes that are not a JSON
// object with a known "type") ends the conversation with an error message.
//
// Invariants: writes to the channel are serialised by write_mutex_ (the
// reader thread answers, the loop thread reports readiness).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/core/messager.h"
#include "plugins/core/msgcallback.h"
#include "plugins/webext/host/nativemessaging.h"

namespace vod {

class MessengerLoop;

class NativeHostSession : public CMsgCallback {
public:
  // `loop` is not owned and outlives the session; `folder` holds the host
  // program; `in`/`out` are the browser's pipes (borrowed).
  NativeHostSession(MessengerLoop* loop, std::string folder, int in, int out);
  ~NativeHostSession() override;
  NativeHostSession(const NativeHostSession&) = delete;
  NativeHostSession& operator=(const NativeHostSession&) = delete;

  // Starts the messenger and answers the extension until it closes the
  // channel (result 0) or sends something malformed (result 1, after an error
  // message). Blocks the calling thread.
  int Run();

  // Loop thread: tells the extension once.
  void OnHostReady() override;

  // The "type" of a well-formed request, or nothing with *error set.
  static std::optional<std::string> ParseRequest(std::string_view json, std::string* error);

private:
  bool Send(const std::string& json);

  NativeMessaging channel_;
  std::mutex write_mutex_;
  std::atomic<bool> ready_{false};
  CMessager messager_;
};

} // namespace vod
