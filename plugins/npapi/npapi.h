// Our own definitions of the part of the Netscape plug-in interface this
// plug-in uses: the error codes, the instance and window records, and the two
// function tables in the layout browsers pass them (a 16-bit size and version,
// then function pointers in a fixed order).
#pragma once

#include <cstdint>

namespace vod::np {

using NPError = int16_t;
using NPReason = int16_t;
using NPBool = uint8_t;
using NPMIMEType = char*;

constexpr NPError NPERR_NO_ERROR = 0;
constexpr NPError NPERR_GENERIC_ERROR = 1;
constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
constexpr NPError NPERR_MODULE_LOAD_FAILED_ERROR = 4;
constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
constexpr NPError NPERR_INVALID_PLUGIN_ERROR = 6;
constexpr NPError NPERR_INVALID_PLUGIN_DIR_ERROR = 7;
constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;
constexpr NPError NPERR_INVALID_PARAM = 9;

// The interface version the plug-in table announces.
constexpr uint16_t kPluginTableVersion = 27;

// Variables a browser asks a plug-in for.
enum NPPVariable : int32_t {
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVpluginNeedsXEmbed = 14,
  NPPVpluginScriptableNPObject = 15,
};
using NPNVariable = int32_t;

struct NPP_t {
  void* pdata; // the plug-in's
  void* ndata; // the browser's
};
using NPP = NPP_t*;

struct NPRect {
  uint16_t top, left, bottom, right;
};

struct NPWindow {
  void* window; // the native window (an X window id on Unix)
  int32_t x, y;
  uint32_t width, height;
  NPRect clipRect;
  void* ws_info;
  int32_t type;
};

struct NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  uint32_t end;
  uint32_t lastmodified;
  void* notifyData;
  const char* headers;
};

struct NPSavedData {
  int32_t len;
  void* buf;
};

struct NPPrint {
  uint16_t mode;
  void* print;
};

using NPP_NewProcPtr = NPError (*)(NPMIMEType, NPP, uint16_t mode, int16_t argc, char* argn[],
                                   char* argv[], NPSavedData*);
using NPP_DestroyProcPtr = NPError (*)(NPP, NPSavedData**);
using NPP_SetWindowProcPtr = NPError (*)(NPP, NPWindow*);
using NPP_NewStreamProcPtr = NPError (*)(NPP, NPMIMEType, NPStream*, NPBool seekable,
                                         uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP, NPStream*, NPReason);
using NPP_StreamAsFileProcPtr = void (*)(NPP, NPStream*, const char* fname);
using NPP_WriteReadyProcPtr = int32_t (*)(NPP, NPStream*);
using NPP_WriteProcPtr = int32_t (*)(NPP, NPStream*, int32_t offset, int32_t len, void* buffer);
using NPP_PrintProcPtr = void (*)(NPP, NPPrint*);
using NPP_HandleEventProcPtr = int16_t (*)(NPP, void* event);
using NPP_URLNotifyProcPtr = void (*)(NPP, const char* url, NPReason, void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP, NPPVariable, void* value);
using NPP_SetValueProcPtr = NPError (*)(NPP, NPNVariable, void* value);

// The plug-in's table, filled by the plug-in. Browsers may pass a longer one
// (later interface versions add entries after setvalue); `size` says how long.
struct NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  void* javaClass; // the class-object entry; never touched
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
};

// The browser's table. The plug-in calls none of these; it keeps the size,
// the version and the first entries as a framework keeps them.
constexpr int kBrowserFunctionsKept = 21;
struct NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  void* functions[kBrowserFunctionsKept];
};

} // namespace vod::np
