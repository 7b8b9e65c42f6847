// The messenger: while it exists it keeps the host program "Tarsel" running
// and, once, tells its callback that the host is ready (its window
// "TarselMain" has the child "rezuvaze"). It is the one piece of work both
// browser plug-ins share; the front-ends only wrap it.
//
//   created: the host is started if no process of it runs (no recent-check)
//   every 2500 ms: the host is started again if it has not been seen running
//                  for more than 10000 ms
//   every 2000 ms until ready: "TarselMain" with a "rezuvaze" child means
//                  ready: the check stops itself and calls OnHostReady once
//
// Everything runs on the module's MessengerLoop, one messenger at a time; a
// start blocks that loop (never the browser's thread) for up to 2000 ms of
// waiting plus 4500 ms of polling.
//
// Invariants: last_seen_ is touched only on the loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/core/msgcallback.h"

namespace vod {

class MessengerLoop;

class CMessager {
public:
  // `loop` is not owned and must outlive the messenger; `callback` may be null
  // and must outlive it. `folder` is the plug-in folder (with a trailing '/')
  // that holds the host program; empty means no start is ever attempted. Any
  // thread; nothing runs until Create.
  CMessager(MessengerLoop* loop, std::string folder, CMsgCallback* callback);
  // Destroys the window (Destroy). Any thread, also from inside OnHostReady
  // (nothing of the messenger is touched once the callback returns).
  ~CMessager();
  CMessager(const CMessager&) = delete;
  CMessager& operator=(const CMessager&) = delete;

  // Queues the creation: the host start without the recent-check, then the two
  // timers. Returns at once. Any thread; a second call is ignored.
  void Create();
  // Stops both timers and drops queued work; when it returns no timer of this
  // messenger runs or will run. Any thread (waits for the loop thread when
  // called elsewhere).
  void Destroy();

  // The host is ready: its main window exists and has the ready child. Any
  // thread; blocks for at most a few seconds on a stuck host.
  bool IsHostReady() const;
  // Makes sure a host process runs (see the class comment). With
  // `recent_check`, no start is tried within 10000 ms of the last time a
  // process was seen. False when a start failed or its window did not appear
  // in time. Loop thread (it blocks).
  bool EnsureHostRunning(bool recent_check);

private:
  void OnCreate();
  void OnReadinessTimer();

  MessengerLoop* loop_;
  const std::string folder_;
  CMsgCallback* callback_;
  uint32_t last_seen_;
  bool create_posted_ = false; // caller's thread
};

} // namespace vod
