// What a front-end learns from its messenger.
#pragma once

namespace vod {

class CMsgCallback {
public:
  virtual ~CMsgCallback() = default;
  // Called once, on the module's loop thread, at the first readiness check
  // that finds the host ready. It may destroy the messenger.
  virtual void OnHostReady() = 0;
};

} // namespace vod
