// The engine's start and stop sequences. Modules start in a fixed order, each
// bound to the main engine thread; a module that fails to start stays idle and
// the sequence goes on. Host thread.
#pragma once

#include <string>

namespace vod {

class COverlayMgr;
class CPeerClientMgr;
class CTrafficStats;
class CVodApp;
struct Settings;
class Thread;

class EngineModules {
public:
  // Starts every module on `main_thread` (which is not running yet) with
  // the engine's `settings` (copied; the modules get what they use).
  static void Start(Thread* main_thread, const Settings& settings);
  // Stops the local servers and the origin/source clients: what must end
  // before the main thread stops.
  static void StopFrontEnds();
  // Stops the remaining modules once the main thread has ended.
  static void StopBackEnds();
  // Destroys every module, in the engine's order.
  static void DestroyAll();
  // The engine's application record: there before Start and kept after
  // DestroyAll (the exported class Resets it at Close). Host thread.
  static CVodApp* app();
  // The overlay of the running engine (null before Start and after
  // DestroyAll). Host thread or engine thread.
  static COverlayMgr* overlay();
  // "rtsp://127.0.0.1:<port>" while the RTSP server listens, else "". Host
  // thread.
  static std::string rtsp_head();
  // The stream-source clients of the running engine (null before Start and
  // after DestroyAll). Engine thread.
  static CPeerClientMgr* peer_clients();
  // The traffic figures of the running engine (null before Start and after
  // DestroyAll). Any thread.
  static CTrafficStats* stats();
};

} // namespace vod
