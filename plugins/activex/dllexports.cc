#include "plugins/activex/dllexports.h"

#include <memory>

#include "engine/base/settings.h"
#include "plugins/activex/classfactory.h"
#include "plugins/activex/controlregistrar.h"
#include "plugins/activex/tarselcontrolapp.h"
#include "plugins/activex/tarselcontrolids.h"
#include "plugins/core/browserrecord.h"
#include "plugins/core/moduleinfo.h"

namespace vod {
namespace {

// The module's state lives from load to unload, as a control module's
// application object does.
struct Module {
  Module() : app(ModuleFolder(reinterpret_cast<const void*>(&DllGetClassObject))), factory(&app) {}
  CTarselControlApp app;
  CTarselControlFactory factory;
};

Module& TheModule() {
  static Module module;
  return module;
}

ControlRegistrar Registrar() {
  return ControlRegistrar(Settings::FromEnvironment().registry_root,
                          ModulePath(reinterpret_cast<const void*>(&DllGetClassObject)));
}

// Module initialisation: the loading program is recorded as a browser the
// updater may have to close (the registrar excepted).
__attribute__((constructor)) void OnModuleLoad() {
  BrowserRecord(TheModule().app.folder()).Record(ProcessExecutableName());
}

} // namespace
} // namespace vod

using namespace vod;
using namespace vod::com;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return Registrar().Register();
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return Registrar().Unregister();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid,
                                                                 void** out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_TarselControl))
    return CLASS_E_CLASSNOTAVAILABLE;
  return TheModule().factory.QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return TheModule().app.CanUnload() ? S_OK : S_FALSE;
}
}
