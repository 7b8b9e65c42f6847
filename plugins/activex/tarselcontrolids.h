// The control's fixed identities: class, type library, the two dispatch
// interfaces, the program identifier and the member numbers. Chosen once and
// kept; pages and registrations refer to them.
#pragma once

#include "plugins/activex/com/com.h"

namespace vod {

inline constexpr com::CLSID CLSID_TarselControl = {
    0xFC2605B3, 0xFFF7, 0x43CA, {0xB3, 0x98, 0xAE, 0x5F, 0x26, 0xB1, 0x29, 0x6B}};
inline constexpr com::GUID LIBID_TarselControlLib = {
    0xC6F6C3F5, 0x521A, 0x47C6, {0x80, 0x58, 0x04, 0xFA, 0xBF, 0x40, 0xD3, 0x4B}};
inline constexpr com::IID DIID__DTarselControl = {
    0x4C13A70C, 0x1713, 0x4121, {0x8E, 0x5D, 0x9B, 0x0D, 0xDC, 0xAD, 0x41, 0xED}};
inline constexpr com::IID DIID__DTarselControlEvents = {
    0xE87550C7, 0x5916, 0x4206, {0x90, 0x1B, 0x7D, 0xA0, 0xB4, 0xBA, 0xD0, 0x22}};

inline constexpr char kTarselControlProgId[] = "TARSELCONTROL.TarselControlCtrl.1";
inline constexpr com::DISPID DISPID_Version = 1;
inline constexpr com::DISPID DISPID_InitTarselFinish = 1;

// The registry paths the registration writes (below the store's root).
inline constexpr char kPreApprovedPath[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\";

} // namespace vod
