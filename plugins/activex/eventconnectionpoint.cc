/*
 * Keeps the sinks a container advises on the control's event interface, keyed by rising cookies,
 * and calls each of them when an event fires. Advise stores one reference per connection under
 * mutex_, Unadvise removes it under the lock and releases it outside, and Fire copies the sinks
 * with an extra reference each so its calls run unlocked. AddRef and Release go to the owner, so
 * the point lives and dies with the control.
 */
#include "plugins/activex/eventconnectionpoint.h"

namespace vod {

using namespace com;

EventConnectionPoint::EventConnectionPoint(IUnknown* owner, const IID& events)
    : owner_(owner), events_(events) {}

EventConnectionPoint::~EventConnectionPoint() {
  for (auto& [cookie, sink] : sinks_)
    sink->Release();
}

HRESULT EventConnectionPoint::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t EventConnectionPoint::AddRef() {
  return owner_->AddRef();
}

uint32_t EventConnectionPoint::Release() {
  return owner_->Release();
}

HRESULT EventConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr)
    return E_POINTER;
  *iid = events_;
  return S_OK;
}

HRESULT EventConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
  if (sink == nullptr || cookie == nullptr)
    return E_POINTER;
  void* dispatch = nullptr;
  // The event interface is tried first and IDispatch second; whichever succeeds leaves one
  // reference in dispatch, which sinks_ keeps until Unadvise or destruction.
  if (!Succeeded(sink->QueryInterface(events_, &dispatch)) &&
      !Succeeded(sink->QueryInterface(IID_IDispatch, &dispatch)))
    return CONNECT_E_CANNOTCONNECT;
  std::lock_guard<std::mutex> lock(mutex_);
  *cookie = next_cookie_++;
  sinks_[*cookie] = static_cast<IDispatch*>(dispatch);
  return S_OK;
}

HRESULT EventConnectionPoint::Unadvise(uint32_t cookie) {
  IDispatch* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end())
      return CONNECT_E_NOCONNECTION;
    sink = it->second;
    sinks_.erase(it);
  }
  // Released after the lock is dropped, so a sink's Release can call back into this point without
  // deadlocking.
  sink->Release();
  return S_OK;
}

void EventConnectionPoint::Fire(DISPID id, const std::vector<VARIANT>& args) {
  std::vector<IDispatch*> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [cookie, sink] : sinks_) {
      sink->AddRef();
      targets.push_back(sink);
    }
  }
  for (IDispatch* sink : targets) {
    sink->Invoke(id, DISPATCH_METHOD, args, nullptr);
    sink->Release();
  }
}

} // namespace vod
