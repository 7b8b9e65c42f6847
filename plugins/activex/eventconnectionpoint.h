// The connection point of the control's event interface: sinks (IDispatch)
// that a container advises, and the firing of an event to each of them. Its
// references are the control's (it lives inside the control).
//
// Invariants: sinks_ holds one reference per connection; guarded by mutex_.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "plugins/activex/com/com.h"

namespace vod {

class EventConnectionPoint : public com::IConnectionPoint {
public:
  // `owner` is the control this point belongs to (not owned); `events` the
  // event interface's identifier.
  EventConnectionPoint(com::IUnknown* owner, const com::IID& events);
  // Releases the remaining sinks.
  ~EventConnectionPoint();
  EventConnectionPoint(const EventConnectionPoint&) = delete;
  EventConnectionPoint& operator=(const EventConnectionPoint&) = delete;

  com::HRESULT QueryInterface(const com::IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  com::HRESULT GetConnectionInterface(com::IID* iid) override;
  com::HRESULT Advise(com::IUnknown* sink, uint32_t* cookie) override;
  com::HRESULT Unadvise(uint32_t cookie) override;

  // Calls member `id` on every sink with `args`. Any thread; no lock is held
  // during the calls, so a sink may unadvise from inside.
  void Fire(com::DISPID id, const std::vector<com::VARIANT>& args);

private:
  com::IUnknown* owner_;
  const com::IID events_;
  std::mutex mutex_;
  std::map<uint32_t, com::IDispatch*> sinks_; // guarded by mutex_
  uint32_t next_cookie_ = 1;                  // guarded by mutex_
};

} // namespace vod
