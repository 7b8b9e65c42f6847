// The control's IObjectSafety answers: safe for scripting through IDispatch,
// safe for initialisation through the four persistence interfaces, nothing
// else. Pure functions so that the table is checked on its own.
#pragma once

#include <cstdint>

#include "plugins/activex/com/com.h"

namespace vod {

// `supported`: the control answers QueryInterface for `iid`.
com::HRESULT GetSafetyOptions(const com::IID& iid, bool supported, uint32_t* supported_options,
                              uint32_t* enabled_options);
com::HRESULT SetSafetyOptions(const com::IID& iid, bool supported, uint32_t mask, uint32_t enabled);

} // namespace vod
