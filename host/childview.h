// The host's view: the frame's only child window. Creating it starts
// everything the host is for (firewall exception, engine, UPnP mappings) and
// then sets its text to "rezuvaze", which is how the plug-ins learn that the
// host is ready; destroying it undoes all of that. It also takes the host's
// open messages: WM_COPYDATA packets of protocol 16 and WM_NATTYPE.
//
// Owns the engine binding, the UPnP manager and the firewall manager. Every
// method runs on the host's UI (loop) thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/engineloader/engineloader.h"
#include "common/window/window.h"
#include "host/firewallmgr.h"
#include "host/upnpmgr.h"

namespace vod {

class CChildView : public WindowProcedure {
public:
  static constexpr uint32_t kViewId = 0xE900; // AFX_IDW_PANE_FIRST
  static constexpr uint32_t kWmNatType = kWmUser + 130;
  static constexpr const char* kReadyText = "rezuvaze";

  // `engine_dir` is the folder that holds libvod.so (the host's own folder).
  explicit CChildView(std::string engine_dir);
  // Runs the shutdown sequence if Destroy was not called.
  ~CChildView() override;
  CChildView(const CChildView&) = delete;
  CChildView& operator=(const CChildView&) = delete;

  // Adds the view to `frame` (not owned; must outlive the view) without text,
  // runs the whole start-up sequence, then sets the text "rezuvaze". Blocks for
  // as long as the engine start and the router take. Always succeeds.
  void Create(Window* frame);
  // Removes the view from the frame, closes the engine, removes the UPnP
  // mappings and the firewall entry. Idempotent.
  void Destroy();

  // WM_COPYDATA and WM_NATTYPE; everything else gets the default result 0.
  int64_t OnWindowMessage(const WindowMessage& message) override;

  // An address (host order) that is not 0 and outside 10/8, 192.168/16,
  // 172.16/12 and 127/8.
  static bool IsPublicAddress(uint32_t address);
  // The first public address of `addresses`, else the first one, else 0.
  static uint32_t ChooseLocalAddress(const std::vector<uint32_t>& addresses);
  // Dotted quad, most significant octet first.
  static std::string FormatAddress(uint32_t address);

  unsigned nat_type() const { return nat_type_; }

private:
  void OnCreate();
  void InitEngine();
  void OnDestroy();
  int64_t OnCopyData(std::span<const uint8_t> data);
  int64_t OnNatType(uint64_t code);

  const std::string engine_dir_;
  const std::string module_path_; // the host executable, the firewall entry's path
  Window* frame_ = nullptr;
  // The "window handle" Init is given; the engine stores its address only.
  HWND hwnd_ = nullptr;
  std::unique_ptr<EngineLoader> vod_;
  std::unique_ptr<CUPnPMgr> upnp_;
  std::unique_ptr<CFirewallMgr> firewall_;
  unsigned nat_type_ = 0;
};

} // namespace vod
