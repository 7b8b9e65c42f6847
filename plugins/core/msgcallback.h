// What a front-end learns from its messenger.
#pragma once

namespace vod {

class CMsgCallback {
public:
  virtual ~CMsgCallback() = default;
  // Called once, on the module's loop thread, at the first readiness check
  // that finds the host ready. The messenger is not destroyed from inside it.
  virtual void OnHostReady() = 0;
};

} // namespace vod
