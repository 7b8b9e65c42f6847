/*
 * Implements the embeddable control: Create builds it with one reference and queues the
 * messenger's start, QueryInterface hands out every interface on one shared count, and IDispatch
 * exposes only the Version string. The event connection point forwards its counting to the
 * control, so a held point keeps the control alive. When the messenger sees the host ready,
 * OnHostReady fires InitTarselFinish(TRUE) to every advised sink. Construction and destruction
 * move the app's object count, which decides whether the module may unload.
 */
#include "plugins/activex/tarselcontrolctrl.h"

#include <cstdio>
#include <strings.h>

#include "plugins/activex/objectsafety.h"
#include "plugins/activex/tarselcontrolapp.h"
#include "plugins/activex/tarselcontrolids.h"

namespace vod {

using namespace com;

namespace {

// The module's fixed file-version block (most and least significant double
// words), set by the build.
constexpr uint32_t kFileVersionMS = (TARSEL_CTRL_VERSION_MAJOR << 16) | TARSEL_CTRL_VERSION_MINOR;
constexpr uint32_t kFileVersionLS = (TARSEL_CTRL_VERSION_PATCH << 16) | TARSEL_CTRL_VERSION_BUILD;

} // namespace

std::string ControlFileVersion() {
  char text[64];
  // Each double word packs two 16-bit parts, high then low; with major 2 and minor 5,
  // kFileVersionMS is 0x00020005 and prints as "2.5", followed by the least significant pair.
  std::snprintf(text, sizeof(text), "%i.%i.%i.%i", static_cast<int>(kFileVersionMS >> 16),
                static_cast<int>(kFileVersionMS & 0xFFFF), static_cast<int>(kFileVersionLS >> 16),
                static_cast<int>(kFileVersionLS & 0xFFFF));
  return text;
}

CTarselControlCtrl* CTarselControlCtrl::Create(CTarselControlApp* app) {
  auto* ctrl = new CTarselControlCtrl(app);
  // The host is started as soon as the page creates the control, shown or not.
  ctrl->messager_->Create();
  return ctrl;
}

// events_ gets this control as owner, so references taken on the connection point count on refs_.
CTarselControlCtrl::CTarselControlCtrl(CTarselControlApp* app)
    : app_(app), version_(ControlFileVersion()),
      events_(static_cast<IDispatch*>(this), DIID__DTarselControlEvents),
      messager_(std::make_unique<CMessager>(app->Loop(), app->folder(), this)) {
  app_->ObjectCreated();
}

CTarselControlCtrl::~CTarselControlCtrl() {
  // The messenger goes first because its Destroy runs on the loop and drops its timers and tasks,
  // so no OnHostReady can reach a half-destroyed control.
  messager_.reset();
  app_->ObjectDestroyed();
}

// Probes with a real QueryInterface and drops the reference it added, so the answer matches what
// QueryInterface hands out.
bool CTarselControlCtrl::Supports(const IID& iid) {
  void* p = nullptr;
  if (!Succeeded(QueryInterface(iid, &p)))
    return false;
  Release();
  return true;
}

HRESULT CTarselControlCtrl::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  // All four persistence interfaces resolve to the IPersist base, which carries GetClassID and
  // InitNew.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DTarselControl) {
    *out = static_cast<IDispatch*>(this);
  } else if (iid == IID_IConnectionPointContainer) {
    *out = static_cast<IConnectionPointContainer*>(this);
  } else if (iid == IID_IObjectSafety) {
    *out = static_cast<IObjectSafety*>(this);
  } else if (iid == IID_IPersistPropertyBag || iid == IID_IPersistStreamInit ||
             iid == IID_IPersistStorage || iid == IID_IPersistMemory) {
    *out = static_cast<IPersist*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CTarselControlCtrl::AddRef() {
  return ++refs_;
}

uint32_t CTarselControlCtrl::Release() {
  // The decremented value is kept locally because no member may be read after delete this.
  const uint32_t left = --refs_;
  if (left == 0)
    delete this;
  return left;
}

HRESULT CTarselControlCtrl::GetIDOfName(const std::string& name, DISPID* id) {
  if (id == nullptr)
    return E_POINTER;
  // Matched without regard to case, so "version" and "VERSION" both give DISPID_Version.
  if (strcasecmp(name.c_str(), "Version") != 0)
    return DISP_E_UNKNOWNNAME;
  *id = DISPID_Version;
  return S_OK;
}

HRESULT CTarselControlCtrl::Invoke(DISPID id, uint16_t flags, const std::vector<VARIANT>& args,
                                   VARIANT* result) {
  if (id != DISPID_Version)
    return DISP_E_MEMBERNOTFOUND;
  // A put is checked before the get flag, so writing Version reports the property as read-only
  // rather than missing.
  if (flags & DISPATCH_PROPERTYPUT)
    return CTL_E_SETNOTSUPPORTED;
  // A get that passes any argument is refused as if the member did not exist.
  if (!(flags & DISPATCH_PROPERTYGET) || !args.empty())
    return DISP_E_MEMBERNOTFOUND;
  // A null result is allowed: the get then succeeds without returning a value.
  if (result != nullptr) {
    result->vt = VT_BSTR;
    result->bstrVal = version_;
  }
  return S_OK;
}

HRESULT CTarselControlCtrl::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  if (!(iid == DIID__DTarselControlEvents))
    return CONNECT_E_NOCONNECTION;
  // The point's AddRef lands on the control, keeping it alive while the caller holds the point.
  events_.AddRef();
  *out = &events_;
  return S_OK;
}

HRESULT CTarselControlCtrl::GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported,
                                                      uint32_t* enabled) {
  // Supports asks QueryInterface, so an interface the control does not expose is refused even when
  // the table lists it.
  return GetSafetyOptions(iid, Supports(iid), supported, enabled);
}

HRESULT CTarselControlCtrl::SetInterfaceSafetyOptions(const IID& iid, uint32_t mask,
                                                      uint32_t enabled) {
  return SetSafetyOptions(iid, Supports(iid), mask, enabled);
}

HRESULT CTarselControlCtrl::GetClassID(CLSID* clsid) {
  if (clsid == nullptr)
    return E_POINTER;
  *clsid = CLSID_TarselControl;
  return S_OK;
}

void CTarselControlCtrl::OnHostReady() {
  // No reference is taken here: a control whose last reference goes on the
  // browser's thread waits in its destructor until this event has returned.
  VARIANT finished;
  finished.vt = VT_BOOL;
  finished.boolVal = VARIANT_TRUE;
  events_.Fire(DISPID_InitTarselFinish, {finished});
}

} // namespace vod
