// The plug-in's entry points as a Unix browser finds them by name. These (C
// linkage) are the only symbols the library exports.
#pragma once

#include "plugins/npapi/npapi.h"

extern "C" {
// "application/skarven-firefox-plugin::Tarsel Plug-In" (no file extensions).
const char* NP_GetMIMEDescription();
// The plug-in's name ("Tarsel Plug-In") or description ("streaming media web
// plugin") as a const char*; NPERR_INVALID_PARAM for any other variable.
vod::np::NPError NP_GetValue(void* future, vod::np::NPPVariable variable, void* value);
// "1.0.0.3957".
const char* NP_GetPluginVersion();
// Keeps the browser's table and fills the plug-in's (`plugin_funcs` may be
// null when the browser fetches it with NP_GetEntryPoints). 3 for a missing or
// too short table, 8 for a browser table of a later major version.
vod::np::NPError NP_Initialize(vod::np::NPNetscapeFuncs* browser_funcs,
                               vod::np::NPPluginFuncs* plugin_funcs);
// Fills the plug-in's table: version 27 and the plug-in's functions, the size
// field and the class-object entry untouched. 3 for a null table or one whose
// size does not reach the entries filled.
vod::np::NPError NP_GetEntryPoints(vod::np::NPPluginFuncs* plugin_funcs);
// Ends the module's use: stops its loop thread once no instance is left.
vod::np::NPError NP_Shutdown();
}
