// The control's class factory: makes controls, keeps the module loaded while
// locked, and writes or removes the class's registration.
#pragma once

#include "plugins/activex/com/com.h"

namespace vod {

class CTarselControlApp;

class CTarselControlFactory final : public com::IClassFactory {
public:
  // `app` is not owned and outlives the factory (both are the module's).
  explicit CTarselControlFactory(CTarselControlApp* app) : app_(app) {}

  // IUnknown: the factory lives as long as the module; references only count
  // as server locks.
  com::HRESULT QueryInterface(const com::IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // A new control answering `iid`; aggregation is not offered. Any thread.
  com::HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** out) override;
  com::HRESULT LockServer(bool lock) override;

private:
  CTarselControlApp* app_;
};

} // namespace vod
