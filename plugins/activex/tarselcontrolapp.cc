/*
 * Holds the module's folder and makes the shared messenger loop on first request.
 */
#include "plugins/activex/tarselcontrolapp.h"

#include "plugins/core/messengerloop.h"

namespace vod {

CTarselControlApp::CTarselControlApp(std::string folder) : folder_(std::move(folder)) {}

CTarselControlApp::~CTarselControlApp() = default;

MessengerLoop* CTarselControlApp::Loop() {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  // The lock makes concurrent first calls create only one loop.
  if (!loop_)
    loop_ = std::make_unique<MessengerLoop>();
  return loop_.get();
}

} // namespace vod
