// A small COM-like layer of our own: interfaces are abstract classes with
// reference counts, identified by GUIDs held as data; results are HRESULT
// codes with their Windows values, so that callers (the registrar, a browser
// harness) read the same codes a Windows client would. Only what the control
// needs is here: IUnknown, IClassFactory, a late-bound IDispatch with a
// tagged VARIANT, connection points for events, IObjectSafety and one shape
// for the persistence interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vod::com {

using HRESULT = int32_t;
using DISPID = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);
constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT CTL_E_SETNOTSUPPORTED = static_cast<HRESULT>(0x800A017F);

inline bool Succeeded(HRESULT hr) {
  return hr >= 0;
}

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
using IID = GUID;
using CLSID = GUID;

bool operator==(const GUID& a, const GUID& b);
// Registry form: braces, upper-case hexadecimal ("{0002DF01-0000-...}").
std::string GuidToRegistryString(const GUID& g);

// The standard interfaces' identifiers (their Windows values).
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IObjectSafety;
extern const IID IID_IPersistPropertyBag;
extern const IID IID_IPersistStreamInit;
extern const IID IID_IPersistStorage;
extern const IID IID_IPersistMemory;

// IObjectSafety option bits.
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

// Late-bound call kinds.
constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

// The VARIANT types the control uses.
enum VarType : uint16_t { VT_EMPTY = 0, VT_BSTR = 8, VT_BOOL = 11 };
constexpr int16_t VARIANT_TRUE = -1;
constexpr int16_t VARIANT_FALSE = 0;

struct VARIANT {
  VarType vt = VT_EMPTY;
  int16_t boolVal = VARIANT_FALSE;
  std::string bstrVal; // owned by the VARIANT, so no SysFreeString
};

class IUnknown {
public:
  // On success *out holds an added reference to the asked interface; else
  // null and E_NOINTERFACE (E_POINTER for a null out).
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

protected:
  ~IUnknown() = default; // objects go through Release
};

class IClassFactory : public IUnknown {
public:
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

protected:
  ~IClassFactory() = default;
};

class IDispatch : public IUnknown {
public:
  // The dispid of member `name` (case-insensitive); DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDOfName(const std::string& name, DISPID* id) = 0;
  // Calls member `id` as `flags` says with `args` (first argument first);
  // `result` may be null.
  virtual HRESULT Invoke(DISPID id, uint16_t flags, const std::vector<VARIANT>& args,
                         VARIANT* result) = 0;

protected:
  ~IDispatch() = default;
};

class IConnectionPoint : public IUnknown {
public:
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // `sink` must answer the event interface (or IDispatch); *cookie names the
  // connection for Unadvise.
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;

protected:
  ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) = 0;

protected:
  ~IConnectionPointContainer() = default;
};

class IObjectSafety : public IUnknown {
public:
  virtual HRESULT GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported,
                                            uint32_t* enabled) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(const IID& iid, uint32_t mask, uint32_t enabled) = 0;

protected:
  ~IObjectSafety() = default;
};

// The one shape our layer gives IPersistPropertyBag, IPersistStreamInit,
// IPersistStorage and IPersistMemory: the control keeps no properties, so a
// container only ever asks for the class and starts it fresh.
class IPersist : public IUnknown {
public:
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual HRESULT InitNew() = 0;

protected:
  ~IPersist() = default;
};

} // namespace vod::com
