// The control library's entry points, as a COM server exports them. These four
// (C linkage) are the only symbols the library exports.
#pragma once

#include "plugins/activex/com/com.h"

extern "C" {
// Writes the type library, class and PreApproved keys into the key store
// ($TARSEL_REGISTRY_ROOT or its default). S_OK, SELFREG_E_TYPELIB or
// SELFREG_E_CLASS.
vod::com::HRESULT DllRegisterServer();
// Removes them again; S_OK, SELFREG_E_TYPELIB or SELFREG_E_CLASS.
vod::com::HRESULT DllUnregisterServer();
// The class factory of `clsid` as `iid`; CLASS_E_CLASSNOTAVAILABLE for any
// other class.
vod::com::HRESULT DllGetClassObject(const vod::com::CLSID& clsid, const vod::com::IID& iid,
                                    void** out);
// S_OK when no control and no server lock keeps the module in use, else
// S_FALSE.
vod::com::HRESULT DllCanUnloadNow();
}

// The names a host resolves with dlsym.
namespace vod {
using DllRegisterServerFn = com::HRESULT (*)();
using DllGetClassObjectFn = com::HRESULT (*)(const com::CLSID&, const com::IID&, void**);
} // namespace vod
