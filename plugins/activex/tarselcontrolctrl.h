// The control a course page embeds: while it exists the host program is kept
// running (its messenger), the page gets InitTarselFinish(TRUE) once the host
// is ready, and it offers the read-only property Version.
//
// The event is fired on the module's loop thread (a browser's UI loop is not
// ours); a container that needs it elsewhere posts it over.
//
// Invariants: refs_ is atomic; the messenger is destroyed (its timers
// stopped) before anything else of the control goes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "plugins/activex/com/com.h"
#include "plugins/activex/eventconnectionpoint.h"
#include "plugins/core/messager.h"
#include "plugins/core/msgcallback.h"

namespace vod {

class CTarselControlApp;

class CTarselControlCtrl final : public com::IDispatch,
                                 public com::IConnectionPointContainer,
                                 public com::IObjectSafety,
                                 public com::IPersist,
                                 public CMsgCallback {
public:
  // Makes a control with one reference held by the caller and starts its
  // messenger. `app` is not owned and outlives every control. Any thread.
  static CTarselControlCtrl* Create(CTarselControlApp* app);

  // IUnknown: one identity for every interface; the last Release destroys the
  // control (any thread, also a sink inside the control's own event; on
  // another thread it waits until an event being fired has returned).
  com::HRESULT QueryInterface(const com::IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // IDispatch: member "Version" (DISPID 1), get only.
  com::HRESULT GetIDOfName(const std::string& name, com::DISPID* id) override;
  com::HRESULT Invoke(com::DISPID id, uint16_t flags, const std::vector<com::VARIANT>& args,
                      com::VARIANT* result) override;

  // IConnectionPointContainer: the event interface's point only.
  com::HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) override;

  // IObjectSafety: see objectsafety.h.
  com::HRESULT GetInterfaceSafetyOptions(const com::IID& iid, uint32_t* supported,
                                         uint32_t* enabled) override;
  com::HRESULT SetInterfaceSafetyOptions(const com::IID& iid, uint32_t mask,
                                         uint32_t enabled) override;

  // IPersist (all four persistence interfaces): nothing is kept.
  com::HRESULT GetClassID(com::CLSID* clsid) override;
  com::HRESULT InitNew() override { return com::S_OK; }

  // CMsgCallback: fires InitTarselFinish(TRUE). Loop thread.
  void OnHostReady() override;

  const std::string& version() const { return version_; }

private:
  explicit CTarselControlCtrl(CTarselControlApp* app);
  ~CTarselControlCtrl();
  bool Supports(const com::IID& iid);

  CTarselControlApp* app_;
  std::atomic<uint32_t> refs_{1};
  const std::string version_;
  EventConnectionPoint events_;
  std::unique_ptr<CMessager> messager_;
};

// The module's file version, "%i.%i.%i.%i".
std::string ControlFileVersion();

} // namespace vod
