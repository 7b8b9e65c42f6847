/*
 * Implements the control's class factory on top of the module's application object. Its reference
 * counting and LockServer both turn into app_ Lock and Unlock calls, and CreateInstance builds
 * controls through CTarselControlCtrl::Create.
 */
#include "plugins/activex/classfactory.h"

#include "plugins/activex/tarselcontrolapp.h"
#include "plugins/activex/tarselcontrolctrl.h"

namespace vod {

using namespace com;

HRESULT CTarselControlFactory::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t CTarselControlFactory::AddRef() {
  app_->Lock();
  // The returned counts are fixed values; only app_'s lock count changes.
  return 2;
}

uint32_t CTarselControlFactory::Release() {
  app_->Unlock();
  return 1;
}

HRESULT CTarselControlFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  // Aggregation is refused before any control is made.
  if (outer != nullptr)
    return CLASS_E_NOAGGREGATION;
  CTarselControlCtrl* ctrl = CTarselControlCtrl::Create(app_);
  const HRESULT hr = ctrl->QueryInterface(iid, out);
  ctrl->Release(); // the caller's reference, if any, is the one QueryInterface added
  return hr;
}

HRESULT CTarselControlFactory::LockServer(bool lock) {
  if (lock)
    app_->Lock();
  else
    app_->Unlock();
  return S_OK;
}

} // namespace vod
