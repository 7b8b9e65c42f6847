/*
 * Answers the control's IObjectSafety queries from a fixed table: IDispatch may be marked safe for
 * untrusted callers, the four persistence interfaces safe for untrusted data, and any other or
 * unsupported interface is refused.
 */
#include "plugins/activex/objectsafety.h"

namespace vod {
namespace {

using namespace com;

constexpr uint32_t kAllOptions =
    INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

bool IsPersistence(const IID& iid) {
  return iid == IID_IPersistPropertyBag || iid == IID_IPersistStreamInit ||
         iid == IID_IPersistStorage || iid == IID_IPersistMemory;
}

} // namespace

HRESULT GetSafetyOptions(const IID& iid, bool supported, uint32_t* supported_options,
                         uint32_t* enabled_options) {
  if (supported_options == nullptr || enabled_options == nullptr)
    return E_POINTER;
  *supported_options = kAllOptions;
  *enabled_options = 0;
  // Both outputs are already written, so even a refused query reports both options as supported
  // and none enabled.
  if (!supported)
    return E_NOINTERFACE;
  if (iid == IID_IDispatch) {
    *enabled_options = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
    return S_OK;
  }
  if (IsPersistence(iid)) {
    *enabled_options = INTERFACESAFE_FOR_UNTRUSTED_DATA;
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT SetSafetyOptions(const IID& iid, bool supported, uint32_t mask, uint32_t enabled) {
  // Only an exact request passes: a mask that clears an option (enabled differs from mask) fails,
  // as does a mask holding both options.
  if (!supported || enabled != mask)
    return E_FAIL;
  if (iid == IID_IDispatch && mask == INTERFACESAFE_FOR_UNTRUSTED_CALLER)
    return S_OK;
  if (IsPersistence(iid) && mask == INTERFACESAFE_FOR_UNTRUSTED_DATA)
    return S_OK;
  return E_FAIL;
}

} // namespace vod
