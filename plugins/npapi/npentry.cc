/*
 * Implements the browser-facing entry points of a Netscape-style plug-in library. NP_Initialize
 * and NP_GetEntryPoints fill the plug-in's table and keep a copy of the browser's. NewInstance
 * attaches a CPluginInstance to each embedded object, and DestroyInstance deletes it. All
 * instances share one MessengerLoop held in a process-wide Module: the first instance creates it,
 * and NP_Shutdown releases it only when the instance count is zero. Stream, print, event and
 * scripting calls do nothing beyond checking the instance.
 */
#include "plugins/npapi/npentry.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "plugins/core/browserrecord.h"
#include "plugins/core/messengerloop.h"
#include "plugins/core/moduleinfo.h"
#include "plugins/npapi/pluginstance.h"

namespace vod {
namespace {

using namespace np;

constexpr char kMimeDescription[] = "application/skarven-firefox-plugin::Tarsel Plug-In";
constexpr char kPluginName[] = "Tarsel Plug-In";
constexpr char kPluginDescription[] = "streaming media web plugin";
constexpr char kPluginVersion[] = "1.0.0.3957";
constexpr int32_t kAcceptAnyAmount = 0x0FFFFFFF;
// The plug-in table must reach the last entry we fill.
constexpr size_t kPluginTableMinSize = offsetof(NPPluginFuncs, setvalue) + sizeof(void*);

// The module's state from load to unload.
struct Module {
  // An address inside this library, so dladdr resolves this shared object and not the browser's
  // executable.
  Module() : folder(ModuleFolder(reinterpret_cast<const void*>(&NP_GetEntryPoints))) {}
  const std::string folder;
  std::mutex mutex;
  NPNetscapeFuncs browser{};           // guarded by mutex
  std::unique_ptr<MessengerLoop> loop; // guarded by mutex
  int instances = 0;                   // guarded by mutex
};

Module& TheModule() {
  static Module module;
  return module;
}

__attribute__((constructor)) void OnModuleLoad() {
  // Runs when the library is loaded, before any entry point, and passes the executable's name to a
  // BrowserRecord for the module's folder.
  BrowserRecord(TheModule().folder).Record(ProcessExecutableName());
}

// The instance object of `instance`, or the error the entry answers with.
CPluginInstance* Lookup(NPP instance, NPError* error) {
  // A missing instance record gives INVALID_INSTANCE, and a record with no plug-in object (never
  // created or already deleted) gives GENERIC_ERROR.
  if (instance == nullptr) {
    *error = NPERR_INVALID_INSTANCE_ERROR;
    return nullptr;
  }
  auto* plugin = static_cast<CPluginInstance*>(instance->pdata);
  *error = plugin == nullptr ? NPERR_GENERIC_ERROR : NPERR_NO_ERROR;
  return plugin;
}

// The plug-in's own variables: its name and description. Everything else
// (a scripting object included) is not provided, and said so.
NPError AnswerValue(NPPVariable variable, void* value) {
  if (value == nullptr)
    return NPERR_INVALID_PARAM;
  switch (variable) {
  case NPPVpluginNameString:
    *static_cast<const char**>(value) = kPluginName;
    return NPERR_NO_ERROR;
  case NPPVpluginDescriptionString:
    *static_cast<const char**>(value) = kPluginDescription;
    return NPERR_NO_ERROR;
  default:
    return NPERR_INVALID_PARAM;
  }
}

NPError NewInstance(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
  if (instance == nullptr)
    return NPERR_INVALID_INSTANCE_ERROR;
  Module& m = TheModule();
  MessengerLoop* loop;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.loop)
      m.loop = std::make_unique<MessengerLoop>();
    loop = m.loop.get();
    // Counted before the instance is built, so a concurrent NP_Shutdown sees it and keeps the
    // loop; undone below if allocation fails.
    ++m.instances;
  }
  auto* plugin = new (std::nothrow) CPluginInstance(instance, loop, m.folder);
  if (plugin == nullptr) {
    std::lock_guard<std::mutex> lock(m.mutex);
    --m.instances;
    return NPERR_OUT_OF_MEMORY_ERROR;
  }
  instance->pdata = plugin;
  return NPERR_NO_ERROR;
}

NPError DestroyInstance(NPP instance, NPSavedData**) {
  if (instance == nullptr)
    return NPERR_INVALID_INSTANCE_ERROR;
  auto* plugin = static_cast<CPluginInstance*>(instance->pdata);
  if (plugin != nullptr) {
    // The destructor stops the messenger's timers. The count drops only afterwards, so NP_Shutdown
    // cannot release the loop while this messenger still uses it.
    plugin->Shut();
    delete plugin;
    instance->pdata = nullptr;
    Module& m = TheModule();
    std::lock_guard<std::mutex> lock(m.mutex);
    --m.instances;
  }
  return NPERR_NO_ERROR;
}

NPError SetWindow(NPP instance, NPWindow* window) {
  if (instance == nullptr)
    return NPERR_INVALID_INSTANCE_ERROR;
  auto* plugin = static_cast<CPluginInstance*>(instance->pdata);
  if (window == nullptr || plugin == nullptr)
    return NPERR_GENERIC_ERROR;
  plugin->SetWindow(*window);
  return NPERR_NO_ERROR;
}

NPError NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  NPError error;
  // The stream is neither taken nor used; the answer only reports whether the instance is valid.
  Lookup(instance, &error);
  return error;
}

NPError DestroyStream(NPP instance, NPStream*, NPReason) {
  NPError error;
  Lookup(instance, &error);
  return error;
}

void StreamAsFile(NPP, NPStream*, const char*) {}

int32_t WriteReady(NPP, NPStream*) {
  return kAcceptAnyAmount;
}

int32_t Write(NPP, NPStream*, int32_t, int32_t len, void*) {
  // Claims every byte, so the browser keeps no data pending.
  return len;
}

void Print(NPP, NPPrint*) {}

int16_t HandleEvent(NPP, void*) {
  return 0;
}

void URLNotify(NPP, const char*, NPReason, void*) {}

NPError GetValue(NPP instance, NPPVariable variable, void* value) {
  NPError error;
  // The instance must be valid before the name or description is handed out.
  if (Lookup(instance, &error) == nullptr)
    return error;
  return AnswerValue(variable, value);
}

NPError SetValue(NPP instance, NPNVariable, void*) {
  NPError error;
  Lookup(instance, &error);
  return error;
}

} // namespace
} // namespace vod

using namespace vod;
using namespace vod::np;

#define NP_EXPORT extern "C" __attribute__((visibility("default")))

NP_EXPORT const char* NP_GetMIMEDescription() {
  return kMimeDescription;
}

NP_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
  return AnswerValue(variable, value);
}

NP_EXPORT const char* NP_GetPluginVersion() {
  return kPluginVersion;
}

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* funcs) {
  // kPluginTableMinSize counts the bytes up to the end of setvalue; a shorter table could not hold
  // every entry filled below.
  if (funcs == nullptr || funcs->size < kPluginTableMinSize)
    return NPERR_INVALID_FUNCTABLE_ERROR;
  funcs->version = kPluginTableVersion;
  funcs->newp = NewInstance;
  funcs->destroy = DestroyInstance;
  funcs->setwindow = SetWindow;
  funcs->newstream = NewStream;
  funcs->destroystream = DestroyStream;
  funcs->asfile = StreamAsFile;
  funcs->writeready = WriteReady;
  funcs->write = Write;
  funcs->print = Print;
  funcs->event = HandleEvent;
  funcs->urlnotify = URLNotify;
  funcs->getvalue = GetValue;
  funcs->setvalue = SetValue;
  return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* plugin) {
  if (browser == nullptr)
    return NPERR_INVALID_FUNCTABLE_ERROR;
  // The high byte is the major version: 0x011B has major 1 and is refused, while any 0x00xx
  // passes.
  if ((browser->version >> 8) > 0)
    return NPERR_INCOMPATIBLE_VERSION_ERROR;
  if (plugin != nullptr) {
    const NPError filled = NP_GetEntryPoints(plugin);
    if (filled != NPERR_NO_ERROR)
      return filled;
  }
  Module& m = TheModule();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Only as much as the browser's table holds, and no more than we keep.
  m.browser = NPNetscapeFuncs{};
  const size_t n = std::min<size_t>(browser->size, sizeof(NPNetscapeFuncs));
  std::memcpy(&m.browser, browser, n);
  return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Shutdown() {
  Module& m = TheModule();
  // The loop is moved out under the lock, and its destructor joins the thread after the lock is
  // released, so no entry point waits on the mutex during the join.
  std::unique_ptr<MessengerLoop> loop;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    // While instances remain, the loop stays and keeps serving them.
    if (m.instances == 0)
      loop = std::move(m.loop);
  }
  return NPERR_NO_ERROR; // `loop` stops its thread here, outside the lock
}
