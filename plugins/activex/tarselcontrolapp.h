// The control module's own state, the part a control framework keeps per
// loaded module: where the module lives, how many objects and locks keep it
// loaded, and the loop thread its messengers run on.
//
// Invariants: counts are atomic; loop_ is made once under loop_mutex_ and
// lives until the module is unloaded.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace vod {

class MessengerLoop;

class CTarselControlApp {
public:
  // `folder`: the module's folder with a trailing '/' (may be empty).
  explicit CTarselControlApp(std::string folder);
  // Stops the loop thread (module unload). Never from the loop thread.
  ~CTarselControlApp();
  CTarselControlApp(const CTarselControlApp&) = delete;
  CTarselControlApp& operator=(const CTarselControlApp&) = delete;

  // The loop thread of the module's messengers, started on first use. Any
  // thread; the loop lives as long as the app.
  MessengerLoop* Loop();
  const std::string& folder() const { return folder_; }

  // Objects and server locks that keep the module in use. Any thread.
  void ObjectCreated() { ++objects_; }
  void ObjectDestroyed() { --objects_; }
  void Lock() { ++locks_; }
  void Unlock() { --locks_; }
  bool CanUnload() const { return objects_.load() == 0 && locks_.load() == 0; }

private:
  const std::string folder_;
  std::atomic<int> objects_{0};
  std::atomic<int> locks_{0};
  std::mutex loop_mutex_;
  std::unique_ptr<MessengerLoop> loop_; // guarded by loop_mutex_ until made
};

} // namespace vod
