/*
 * Drives one native-messaging conversation. Run starts the messenger, then reads requests on the
 * calling thread and answers each status request with the current ready flag. OnHostReady arrives
 * on the loop thread, sets that flag and sends an unsolicited ready message; Send's mutex keeps
 * these two writers from interleaving frames.
 */
#include "plugins/webext/host/nativehostsession.h"

#include <nlohmann/json.hpp>

namespace vod {

using nlohmann::json;

NativeHostSession::NativeHostSession(MessengerLoop* loop, std::string folder, int in, int out)
    : channel_(in, out), messager_(loop, std::move(folder), this) {}

NativeHostSession::~NativeHostSession() {
  // Stops the messenger while the channel and mutex still exist, so a late OnHostReady never
  // writes through destroyed members.
  messager_.Destroy();
}

std::optional<std::string> NativeHostSession::ParseRequest(std::string_view text,
                                                           std::string* error) {
  // No exceptions: a parse failure is a discarded value.
  const json request = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) {
    *error = "message is not JSON";
    return std::nullopt;
  }
  if (!request.is_object() || !request.contains("type") || !request["type"].is_string()) {
    *error = "message is not an object with a \"type\" string";
    return std::nullopt;
  }
  const std::string type = request["type"].get<std::string>();
  // Only "status" is known; {"type":"ping"} fails here.
  if (type != "status") {
    *error = "unknown message type";
    return std::nullopt;
  }
  return type;
}

int NativeHostSession::Run() {
  // Queued before the first read, so the host start does not wait for a request from the
  // extension.
  messager_.Create();
  for (;;) {
    std::string message;
    std::string error;
    switch (channel_.Read(&message, &error)) {
    case NativeMessaging::Status::kEnd:
      return 0;
    case NativeMessaging::Status::kError:
      Send(json{{"type", "error"}, {"message", error}}.dump());
      return 1;
    case NativeMessaging::Status::kMessage:
      break;
    }
    if (!ParseRequest(message, &error)) {
      Send(json{{"type", "error"}, {"message", error}}.dump());
      return 1;
    }
    if (!Send(json{{"type", "status"}, {"ready", ready_.load()}}.dump()))
      return 0; // the browser has gone
  }
}

void NativeHostSession::OnHostReady() {
  ready_ = true;
  Send(json{{"type", "ready"}}.dump());
}

bool NativeHostSession::Send(const std::string& text) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return channel_.Write(text);
}

} // namespace vod
